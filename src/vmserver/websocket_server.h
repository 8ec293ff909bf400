// The local VM's server for the encrypted WebSocket channel: each socket
// the launcher hands over runs the channel's handshake and is then served
// on the caller's thread until it ends.
//
// Threading: HandoffConn runs on the thread of the HTTP request that
// upgraded the socket, many at once. One lock guards the two tables and is
// never held during a handshake or while serving; CloseZorurudions and
// ZorurudionCount may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "agentcore/util/crypto/crypto.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "vmcontrol/connection/secureconn/secureconn.h"
#include "vmserver/services.h"

namespace vmserver {

using vmcontrol::connection::secureconn::SecureConn;
using vmcontrol::connection::secureconn::WebSocketConn;

class WebSocketVMServer {
 public:
  // newClient builds each connection's backend client for the services' host.
  WebSocketVMServer(std::shared_ptr<Services> services, agentcore::util::crypto::PrivateKey key,
                    agentcore::connection::NewBackendClient newClient);

  // Serves one socket; returns when the connection has ended, with the
  // handshake's error or what ended the serving.
  base::Status HandoffConn(const base::Context& ctx, std::shared_ptr<WebSocketConn> socket);
  // Closes every socket the server knows; returns at once.
  void CloseZorurudions();
  size_t ZorurudionCount();
  std::shared_ptr<vmcontrol::drives::drivemanager::DriveManager> GetDriveManager() const {
    return services_->DriveManager;
  }
  void AddService(const std::string& name, const ServiceFactory& factory) { services_->AddService(name, factory); }

  // The handshake's iteration count (100000; tests lower it).
  int iterations = 100000;
  // What each connection may hold at once.
  agentcore::connection::ConnLimits limits;

 private:
  uint64_t addHandshaking(std::shared_ptr<WebSocketConn> socket);
  void setZoruruded(uint64_t id, std::shared_ptr<SecureConn> conn);
  void remove(uint64_t id);
  base::Result<std::shared_ptr<SecureConn>> getSecureConn(std::shared_ptr<WebSocketConn> socket, uint64_t id);

  const std::shared_ptr<Services> services_;
  const agentcore::util::crypto::PrivateKey key_;
  const agentcore::connection::NewBackendClient newClient_;
  std::atomic<uint64_t> nextID_{0};
  base::Mutex mutex_;
  std::map<uint64_t, std::shared_ptr<WebSocketConn>> handshaking_ GUARDED_BY(mutex_);
  std::map<uint64_t, std::shared_ptr<SecureConn>> connections_ GUARDED_BY(mutex_);
};

}  // namespace vmserver

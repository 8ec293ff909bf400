// The run's tunnels to its VMs (/proxy/tunnel/...): the client certificate,
// connects to a given endpoint or to the one the backend assigns, forwarded
// ports, reports and closes; and the per-VM SSH clients with their port
// forwarders, closed when the run stops.
//
// Threading: the handlers run concurrently on their requests' tasks; the
// manager has locks of its own, and sshMutex guards the SSH table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "util/ssh/channel_client.h"
#include "util/ssh/forwarder.h"
#include "util/tunnel/manager.h"

namespace launcher {

// One VM's tunnel as the routes forward its ports.
class TunnelPorts {
 public:
  virtual ~TunnelPorts() = default;
  // The local port forwarding to remote; the same one again for a port
  // already forwarded.
  virtual base::Result<uint16_t> Forward(uint16_t remote) = 0;
};

// The run's tunnel manager as the routes use it.
class TunnelManager {
 public:
  virtual ~TunnelManager() = default;
  virtual std::string CertificatePEM() const = 0;
  virtual tunnel::Info GetInfo(const std::string& vm_id) const = 0;
  virtual std::vector<tunnel::Info> GetAllInfos() const = 0;
  virtual base::Result<std::shared_ptr<TunnelPorts>> Zorurud(const std::string& vm_id, const std::string& address,
                                                             std::string_view host_cert_pem) = 0;
  virtual base::Result<tunnel::Info> Close(const std::string& vm_id, const std::vector<uint16_t>& remote_ports) = 0;
  virtual base::Status CloseAll() = 0;
};

// Makes a run's manager with a fresh client identity.
using TunnelManagerFactory = std::function<base::Result<std::unique_ptr<TunnelManager>>()>;
// Over tunnel::Manager with its default dial limits.
base::Result<std::unique_ptr<TunnelManager>> NewTunnelManager();

// A VM's SSH client and its port forwarders by local port.
struct VMSSHClient {
  std::shared_ptr<ssh::ChannelClient> client;
  std::map<int64_t, std::unique_ptr<ssh::PortForwarder>> forwarders;
};
using SSHClients = std::map<std::string, VMSSHClient>;
// For each VM: closes every forwarder and its pairs, waits until each is
// done, then closes the client (a failure other than a time-out is logged).
void closeSSHClients(SSHClients& clients);

class TunnelAPI {
 public:
  using W = base::http::ResponseWriter;
  using R = base::http::Request;
  explicit TunnelAPI(std::unique_ptr<TunnelManager> manager) : tunManager_(std::move(manager)) {}

  void handleGetTunnelCert(W& w, R& r);
  void handleGetTunnelInfo(W& w, R& r);
  void handleTunnelZorurud(W& w, R& r);
  void handleTunnelDirect(W& w, R& r);
  void handleTunnelClose(W& w, R& r);

  // At the run's stop: the SSH forwarders and clients, then every tunnel.
  void stop();

  std::mutex sshMutex;
  SSHClients sshClients;  // guarded by sshMutex; nothing fills it yet

 private:
  void tunnelCommon(W& w, const std::string& vm_id, const std::string& address, const std::string& cert_pem,
                    const std::vector<uint16_t>& ports);

  const std::unique_ptr<TunnelManager> tunManager_;
};

}  // namespace launcher

/*
 * Serves encrypted WebSocket connections, each on the thread that hands it over. A socket is
 * entered as handshaking, moves to the connection table under the same id once the handshake
 * succeeds, and leaves when HandoffConn returns. CloseZorurudions can therefore reach it in either
 * phase.
 */
#include "vmserver/websocket_server.h"

namespace vmserver {

namespace sc = vmcontrol::connection::secureconn;

WebSocketVMServer::WebSocketVMServer(std::shared_ptr<Services> services, agentcore::util::crypto::PrivateKey key,
                                     agentcore::connection::NewBackendClient newClient)
    : services_(std::move(services)), key_(std::move(key)), newClient_(std::move(newClient)) {}

uint64_t WebSocketVMServer::addHandshaking(std::shared_ptr<WebSocketConn> socket) {
  // fetch_add gives the value before the addition, so the first id is 1.
  uint64_t id = nextID_.fetch_add(1) + 1;
  base::MutexLock lock(mutex_);
  handshaking_[id] = std::move(socket);
  return id;
}

void WebSocketVMServer::setZoruruded(uint64_t id, std::shared_ptr<SecureConn> conn) {
  base::MutexLock lock(mutex_);
  auto it = handshaking_.find(id);
  if (it == handshaking_.end()) {
    // Closed while shaking hands: serving ends at the first read.
    return;
  }
  handshaking_.erase(it);
  connections_[id] = std::move(conn);
}

void WebSocketVMServer::remove(uint64_t id) {
  base::MutexLock lock(mutex_);
  handshaking_.erase(id);
  connections_.erase(id);
}

base::Result<std::shared_ptr<SecureConn>> WebSocketVMServer::getSecureConn(std::shared_ptr<WebSocketConn> socket,
                                                                          uint64_t id) {
  auto conn = sc::NewSecureConnServer(std::move(socket), id, key_, iterations, services_->Host, *services_->Owner,
                                      services_->Store, services_->Handlers, {}, {}, newClient_, limits);
  if (conn) return conn;
  // 1006 is WebSocket's code for an abnormal closure; that error is passed on unwrapped, while
  // other handshake failures get a prefix.
  if (sc::CloseCode(conn.error()) == 1006) return conn;
  return base::fail(base::Error::wrap("failed to create secure conn", conn.error()));
}

base::Status WebSocketVMServer::HandoffConn(const base::Context&, std::shared_ptr<WebSocketConn> socket) {
  uint64_t id = addHandshaking(socket);
  // Takes the id out of both tables on every return path. If CloseZorurudions has already cleared
  // them, the removal finds nothing.
  struct Remove {
    WebSocketVMServer* s;
    uint64_t id;
    ~Remove() { s->remove(id); }
  } removeOnExit{this, id};
  auto conn = getSecureConn(socket, id);
  if (!conn) {
    (void)socket->Close();
    return base::fail(conn.error());
  }
  // Must come before Serve, which blocks until the connection ends.
  setZoruruded(id, *conn);
  return base::fail((*conn)->Serve());
}

// The sockets are closed and forgotten here; the threads serving them notice later and return by
// themselves.
void WebSocketVMServer::CloseZorurudions() {
  base::MutexLock lock(mutex_);
  for (auto& [id, socket] : handshaking_) (void)socket->Close();
  handshaking_.clear();
  for (auto& [id, conn] : connections_) (void)conn->Close();
  connections_.clear();
}

size_t WebSocketVMServer::ZorurudionCount() {
  base::MutexLock lock(mutex_);
  return handshaking_.size() + connections_.size();
}

}  // namespace vmserver

// The agent socket: the upgrade of /proxy/vm/ws, its keep-alive, and the
// hand-over to the local VM's WebSocket server.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/http.h"
#include "base/websocket.h"
#include "launcher/app/local_vm.h"

namespace vmserver {
class WebSocketVMServer;
}

namespace launcher::app::proxy {

// Upgrades r (the server's own refusals answer 400, 403 and 405; an
// in-process request gets 500) and serves the socket until it ends.
void serveAgentSocket(base::http::ResponseWriter& w, base::http::Request& r, vmserver::WebSocketVMServer& server,
                      const vmWebSocketLimits& limits);

// The pinger of one socket: a ping every PingInterval, each given
// PingInterval to go out, and the read deadline of PongWait renewed by each
// pong. A missed deadline or a failed ping cuts the connection, which ends
// the blocked reader. The task runs on a thread the constructor starts;
// stop (or destruction) ends and joins it; the socket must outlive it.
class vmSocketKeepAlive {
 public:
  vmSocketKeepAlive(base::http::WebSocket& ws, const vmWebSocketLimits& limits);
  ~vmSocketKeepAlive() { stop(); }
  vmSocketKeepAlive(const vmSocketKeepAlive&) = delete;
  vmSocketKeepAlive& operator=(const vmSocketKeepAlive&) = delete;
  void stop();

 private:
  struct State;
  void run();
  bool ping();

  base::http::WebSocket& ws_;
  const vmWebSocketLimits limits_;
  std::shared_ptr<State> state_;
  std::thread task_;
};

}  // namespace launcher::app::proxy

/*
 * Upgrades a request to a WebSocket, hands it to the VM server and keeps watch over it from a
 * second thread while the hand-off runs. The pinger sleeps until the earlier of the next ping and
 * the read deadline, and pongs push that deadline forward through the shared State. When either
 * side of the check fails it aborts the socket, which is how the serving thread learns of it. The
 * pinger must be joined before the socket is closed and released, since it holds a plain reference
 * to it.
 */
#include "launcher/app/proxy/vm_socket.h"

#include <atomic>

#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "vmcontrol/connection/secureconn/websocket.h"
#include "vmserver/websocket_server.h"

namespace launcher::app::proxy {

using Clock = std::chrono::steady_clock;

// Shared with the pong handler, which may run on a reader until the socket goes.
struct vmSocketKeepAlive::State {
  // Guards done alone; the deadline is atomic so that a pong can renew it without waiting for the
  // pinger.
  base::Mutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;      // the done signal
  std::atomic<Clock::rep> readDeadline;  // steady-clock ticks
  void renew(std::chrono::milliseconds wait) {
    readDeadline.store((Clock::now() + wait).time_since_epoch().count());
  }
  Clock::time_point deadline() const { return Clock::time_point(Clock::duration(readDeadline.load())); }
};

vmSocketKeepAlive::vmSocketKeepAlive(base::http::WebSocket& ws, const vmWebSocketLimits& limits)
    : ws_(ws), limits_(limits), state_(std::make_shared<State>()) {
  // The deadline has no initial value of its own, so it must be set before the thread starts
  // reading it.
  state_->renew(limits_.PongWait);
  // The handler captures the state and the wait by value, not this, so a late pong touches nothing
  // of a destroyed keep-alive.
  ws_.set_pong_handler([state = state_, wait = limits_.PongWait] { state->renew(wait); });
  task_ = std::thread([this] { run(); });
}

void vmSocketKeepAlive::stop() {
  {
    base::MutexLock lock(state_->mu);
    state_->done = true;
  }
  state_->cv.notify_all();
  // The joinable test lets stop be called again, as the destructor does after an explicit stop.
  if (task_.joinable()) task_.join();
}

bool vmSocketKeepAlive::ping() {
  // The write deadline: past it the connection is cut, which fails the ping.
  auto deadline = base::Context::with_timeout(base::Context::background(), limits_.PingInterval);
  auto cut = deadline.on_done([this] { ws_.abort(); });
  auto st = ws_.ping();
  deadline.remove_callback(cut);
  // A ping that returned success after its time ran out still counts as failed, because the abort
  // may already have cut the socket.
  return st && !deadline.done();
}

void vmSocketKeepAlive::run() {
  auto nextPing = Clock::now() + limits_.PingInterval;
  base::MutexLock lock(state_->mu);
  for (;;) {
    // A pong does not wake this wait. With a deadline of 30 s renewed to 50 s, the thread still
    // wakes at 30 s, sees the new value and goes round again.
    auto wake = std::min(nextPing, state_->deadline());
    if (state_->cv.wait_until(lock, wake, [&]() REQUIRES(state_->mu) { return state_->done; })) return;
    auto now = Clock::now();
    if (now >= state_->deadline()) {
      base::log::printf("agent socket: no pong within {} ms\n", limits_.PongWait.count());
      ws_.abort();
      return;
    }
    if (now < nextPing) continue;
    // Released so that stop can set done during a slow ping; the next wait tests done before
    // sleeping, so the signal is not lost.
    lock.unlock();
    bool sent = ping();
    lock.lock();
    if (!sent) {
      ws_.abort();
      return;
    }
    nextPing += limits_.PingInterval;
    // Pings keep to their grid unless it has fallen behind. With a 10 s interval, a ping due at 10
    // and sent by 12 is followed at 20, but one finished at 25 is followed at 35, not by a burst.
    if (nextPing < Clock::now()) nextPing = Clock::now() + limits_.PingInterval;
  }
}

void serveAgentSocket(base::http::ResponseWriter& w, base::http::Request& r, vmserver::WebSocketVMServer& server,
                      const vmWebSocketLimits& limits) {
  auto upgraded = w.upgrade_websocket(r);
  if (!upgraded) {
    // The window's in-process handler answers nothing of its own.
    if (!w.header_written()) {
      w.headers().set("Sec-Websocket-Version", "13");
      base::http::plain_error(w, base::http::status_text(500), 500);
    }
    base::log::printf("websocket upgrade failed: {}\n", upgraded.error().text());
    return;
  }
  base::http::WebSocket& ws = **upgraded;
  ws.set_read_limit(limits.MaxMessage);
  // Only the owning pointer moves here; the object that ws refers to stays where it is.
  auto socket = vmcontrol::connection::secureconn::WrapWebSocket(std::move(*upgraded));
  {
    vmSocketKeepAlive keepAlive(ws, limits);
    if (auto st = server.HandoffConn(r.context, socket); !st)
      base::log::printf("ws connection closed: {}\n", st.error().text());
  }  // the done signal: the pinger ends here
  (void)socket->Close();
}

}  // namespace launcher::app::proxy

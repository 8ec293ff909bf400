// Internals of the HTTP server shared by its sources (http_listener.cpp,
// http_server.cpp, http_session.cpp, http_server_writer.cpp and
// http_server_websocket.cpp); nothing outside src/base includes this.
//
// Each connection runs on its own thread (a task of conn_tasks) with
// synchronous Beast calls on the accepted socket. One monitor thread per
// server, started by the first serve and joined by ~Server, enforces the
// header time-out (it shuts the socket down, which ends the blocked read)
// and watches idle sockets for the client's hang-up so the request's
// context is cancelled.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/http.h"
#include "base/http_monitor_wakeup.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/websocket.h"

namespace base::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace detail {

std::string errno_text(int e);
std::string join_host_port(std::string_view host, uint16_t port);
std::string sockaddr_text(const sockaddr_storage& sa);

inline void wake(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// Owns the right to shut a socket down from another thread: the socket is
// only closed under the same lock, so a shutdown never reaches a reused fd.
struct SocketGuard {
  explicit SocketGuard(int f) : fd(f) {}
  Mutex mu;
  const int fd;
  bool closed GUARDED_BY(mu) = false;

  void shutdown() {
    MutexLock lock(mu);
    if (!closed) ::shutdown(fd, SHUT_RDWR);
  }
  template <class F>
  void close(F&& f) {
    MutexLock lock(mu);
    if (closed) return;
    closed = true;
    f();
  }
};

bool token_list_contains(const Headers& h, std::string_view name, std::string_view token);

inline bool body_allowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

bool valid_header_name(std::string_view n);

constexpr size_t kWriteBuffer = 2048;              // replies up to this size get a Content-Length
constexpr size_t kMaxPostHandlerRead = 256 << 10;  // unread body drained before a reply

// ---- Listener ----

// The listener's shared state (Listener::State names it for the header).
struct ListenerState {
  Mutex mu;
  int fd = -1;       // closed once closed is set and nobody serves it
  int wake_fd = -1;  // eventfd; written when closed while served
  bool closed GUARDED_BY(mu) = false;
  int serving GUARDED_BY(mu) = 0;
  std::string addr;

  void close_locked() REQUIRES(mu) {
    if (!closed) {
      closed = true;
      if (serving > 0) wake(wake_fd);
    }
    if (serving == 0 && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~ListenerState() {
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

// ---- Server state ----

// Steady-clock instants as the atomics below hold them.
inline int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
inline Clock::time_point from_ticks(int64_t n) { return Clock::time_point(Clock::duration(n)); }

struct Conn {
  uint64_t id = 0;
  std::shared_ptr<SocketGuard> guard;
  Context ctx = Context::with_cancel(Context::background());  // ends with the connection
  // Set by the connection's thread without the server's lock (they change
  // several times per request); taken by the monitor.
  std::atomic<int64_t> deadline{0};        // header, idle or body time-out; 0: none
  std::atomic<bool> watch_hangup{false};  // a handler runs and the body is read

  // What the connection does, for the cap: waiting for its first byte
  // (kFresh) or for its next request (kIdle), or busy from a request's first
  // byte to the end of its reply. The server evicts a waiting one by moving
  // it to kEvicted, the connection starts a request by moving it to kBusy:
  // both compare-exchange, so a request is never cut off once started.
  enum Phase : int { kFresh, kIdle, kBusy, kEvicted };
  std::atomic<int> phase{kFresh};
  std::atomic<int64_t> waiting_since{0};  // ticks: when it last became fresh or idle
  bool evicted = false;                   // guarded by the server's mu

  void start_waiting() {
    waiting_since.store(ticks(Clock::now()));
    int busy = kBusy;
    phase.compare_exchange_strong(busy, kIdle);
  }
  // False when the server evicted the connection meanwhile.
  bool start_request() {
    int p = phase.load();
    while (p != kEvicted)
      if (p == kBusy || phase.compare_exchange_weak(p, kBusy)) return true;
    return false;
  }
};

struct ServerCore {
  ServerCore(Handler h, ServerOptions o) : handler(std::move(h)), options(o) {}

  Handler handler;
  ServerOptions options;
  net::io_context ioc;  // owns the sockets; only synchronous calls, never run

  Mutex mu;
  CondVar cv;
  bool closed GUARDED_BY(mu) = false;
  uint64_t next_id GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::shared_ptr<Conn>> conns GUARDED_BY(mu);
  std::vector<std::weak_ptr<SocketGuard>> taken_over GUARDED_BY(mu);  // WebSocket sockets
  std::set<std::shared_ptr<ListenerState>> listeners GUARDED_BY(mu);  // being served

  int monitor_wake = -1;
  bool monitor_stop GUARDED_BY(mu) = false;
  MonitorWakeup monitor_wakeup;
  std::thread monitor;                   // started by the first serve under mu, joined by ~Server
  size_t evicted GUARDED_BY(mu) = 0;     // connections closed for room, not yet ended
  bool refusing GUARDED_BY(mu) = false;  // at the cap, refusal logged
  bool evicting GUARDED_BY(mu) = false;  // at the cap, eviction logged
  // One task per connection. Declared after what the tasks use, so that it
  // is joined first.
  TaskGroup conn_tasks;

  // Body reads set a deadline per read: the monitor is woken only when it
  // would otherwise sleep past the new one.
  void set_deadline(Conn& c, std::optional<Clock::time_point> d) {
    c.deadline.store(d ? ticks(*d) : 0);
    if (d) notify_monitor(ticks(*d));
  }
  // Runs f with the deadline d (none: no limit) on c.
  template <class F>
  auto timed_until(Conn& c, std::optional<Clock::time_point> d, F&& f) {
    if (d) set_deadline(c, d);
    auto result = f();
    if (d) set_deadline(c, std::nullopt);
    return result;
  }
  // Runs f with a deadline of now + limit (zero: no limit) on c.
  template <class F>
  auto timed(Conn& c, std::chrono::milliseconds limit, F&& f) {
    return timed_until(c, limit.count() > 0 ? std::optional(Clock::now() + limit) : std::nullopt,
                       std::forward<F>(f));
  }
  // Hang-ups are watched from the monitor's next round, at most
  // kWatchLatency away: a short request never costs a wake-up (and a thread
  // hand-over) of the monitor, and a dropped watch is left at its next round.
  static constexpr auto kWatchLatency = std::chrono::milliseconds(20);
  void set_watch(Conn& c, bool on) {
    if (c.watch_hangup.exchange(on) == on || !on) return;
    notify_monitor(ticks(Clock::now() + kWatchLatency));
  }
  // The monitor must look again by the instant `by`.
  void notify_monitor(int64_t by) {
    if (monitor_wakeup.needs_wake(by)) wake(monitor_wake);
  }

  void run_monitor();
  Status accept_loop(ListenerState& st);
  void start_conn(int fd, const sockaddr_storage& sa);
  // At the cap: closes the connection waiting longest (idle ones before
  // fresh ones) to make room; false when every connection is busy.
  bool evict_one_locked() REQUIRES(mu);
  void run_conn(std::shared_ptr<Conn> conn, int fd, int family, std::string remote);
};

// ---- One connection ----

class ConnWriter;

class Session {
 public:
  Session(ServerCore& srv, std::shared_ptr<Conn> conn, tcp::socket sock, std::string remote)
      : srv_(srv), conn_(std::move(conn)), sock_(std::move(sock)), remote_(std::move(remote)) {}

  void run();

  // For the body reader and the writer of the current request. Reads
  // within the limit of the request's body.
  Result<size_t> read_body(char* buffer, size_t size);
  bool body_done() const { return !parser_ || parser_->is_done(); }
  Status write_all(std::initializer_list<net::const_buffer> buffers);
  void send_continue();
  Result<std::unique_ptr<WebSocket>> take_over(const Request& r);
  bool taken_over() const { return taken_over_; }

  bool expect_continue = false;
  bool continue_sent = false;
  bool body_too_large = false;
  std::optional<Error> body_error;

 private:
  bool serve_one();
  void write_error_reply(std::string_view status_line, std::string_view body);

  ServerCore& srv_;
  std::shared_ptr<Conn> conn_;
  tcp::socket sock_;
  std::string remote_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::shared_ptr<BodyReader> body_;  // the current request's, for its limit
  uint64_t body_read_ = 0;            // bytes of it given so far
  ConnWriter* writer_ = nullptr;
  bool taken_over_ = false;
  bool broken_ = false;
  bool linger_ = false;  // closing with a request body left unread
};

// The request body as read from the socket.
class ConnBody : public BodyReader {
 public:
  explicit ConnBody(Session* s) : session_(s) {}
  Result<size_t> read(char* buffer, size_t size) override {
    if (!session_) return fail("http: invalid Read on closed Body");
    return session_->read_body(buffer, size);
  }
  void detach() { session_ = nullptr; }

 private:
  Session* session_;
};

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Session& s, const Request& r, bool keep_alive)
      : session_(s), head_(r.method == "HEAD"), http11_(r.proto == "HTTP/1.1"), keep_alive_(keep_alive) {}

  Headers& headers() override { return headers_; }

  void write_header(int status) override;
  Status write(std::string_view data) override;

  Status flush() override;

  bool header_written() const override { return status_ != 0; }
  int status() const override { return status_; }

  Result<std::unique_ptr<WebSocket>> upgrade_websocket(const Request& r) override;

  // Ends the reply after the handler; true when the connection may serve
  // another request.
  bool finish();

  bool header_sent() const { return header_sent_; }

 private:
  enum class Mode { kNone, kLength, kChunked, kUntilClose };

  // Settles framing and connection headers and sends the header together
  // with what is buffered and extra. final: the handler has returned.
  Status send_header(bool final, std::string_view extra);
  Status write_body(std::string_view a, std::string_view b);

  static std::string chunk_size(size_t n);

  // A reply must not go out while the client may still be sending a body
  // the handler left unread: drain a little of it, else close afterwards.
  void handle_unread_body();

  Session& session_;
  const bool head_, http11_, keep_alive_;
  Headers headers_, sent_;
  int status_ = 0;
  int64_t declared_ = -1;  // Content-Length announced, or -1
  int64_t written_ = 0;
  std::string pending_;
  bool header_sent_ = false;
  bool close_after_ = false;
  Mode mode_ = Mode::kNone;
};


// Answers a failed upgrade as the usual WebSocket server does.
Status check_upgrade(ResponseWriter& w, const Request& r);

// Completes the WebSocket handshake of req on fd (released from its
// connection, which guard keeps shut-downable) and starts the socket's I/O.
Result<std::unique_ptr<WebSocket>> accept_websocket(std::shared_ptr<SocketGuard> guard, int fd, int family,
                                                    const bhttp::request<bhttp::empty_body>& req);

}  // namespace detail

struct Listener::State : detail::ListenerState {};

}  // namespace base::http

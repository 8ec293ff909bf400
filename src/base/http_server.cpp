// The HTTP/1.1 server and the server side of WebSockets, over Boost.Beast.
//
// Each connection runs on its own thread with synchronous Beast calls on the
// accepted socket. One monitor thread per server enforces the header time-out
// (it shuts the socket down, which ends the blocked read) and watches idle
// sockets for the client's hang-up so the request's context is cancelled.
// A WebSocket taken over from a connection runs Beast's asynchronous API on
// an I/O thread of its own, so a read and a write can be outstanding at once
// while Beast answers pings and close frames itself; the public calls wait
// for their operation to finish.
//
// Every Beast and Asio include of the library lives in this file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/http.h"
#include "base/log.h"
#include "base/text.h"
#include "base/websocket.h"

namespace base::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string errno_text(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string join_host_port(std::string_view host, uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos && !h.starts_with('[')) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

std::string sockaddr_text(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return join_host_port(buf, ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return join_host_port(buf, ntohs(a->sin_port));
}

void wake(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// Owns the right to shut a socket down from another thread: the socket is
// only closed under the same lock, so a shutdown never reaches a reused fd.
struct SocketGuard {
  explicit SocketGuard(int f) : fd(f) {}
  std::mutex mu;
  const int fd;
  bool closed = false;  // guarded by mu

  void shutdown() {
    std::lock_guard lock(mu);
    if (!closed) ::shutdown(fd, SHUT_RDWR);
  }
  template <class F>
  void close(F&& f) {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    f();
  }
};

bool token_list_contains(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.values(name))
    for (const auto& t : split(v, ','))
      if (iequals(trim(t), token)) return true;
  return false;
}

bool body_allowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  return true;
}

constexpr size_t kWriteBuffer = 2048;              // replies up to this size get a Content-Length
constexpr size_t kMaxPostHandlerRead = 256 << 10;  // unread body drained before a reply

}  // namespace

// ---- Listener ----

// The listener's shared state (Listener::State names it for the header).
struct ListenerState {
  std::mutex mu;
  int fd = -1;       // closed once closed is set and nobody serves it
  int wake_fd = -1;  // eventfd; written when closed while served
  bool closed = false;
  int serving = 0;
  std::string addr;

  void close_locked() {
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

struct Listener::State : ListenerState {};

Listener::~Listener() { close(); }

Result<std::unique_ptr<Listener>> Listener::listen(const std::string& host, uint16_t port) {
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string addr = join_host_port(h, port);
  sockaddr_storage sa{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
  if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return fail("listen tcp " + addr + ": not an IP address");
  }
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("listen tcp " + addr + ": socket: " + errno_text(errno));
  auto give_up = [&](std::string_view call) {
    int e = errno;
    ::close(fd);
    return fail("listen tcp " + addr + ": " + std::string(call) + ": " + errno_text(e));
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return give_up("setsockopt");
  if (sa.ss_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    return give_up("setsockopt");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return give_up("bind");
  if (::listen(fd, SOMAXCONN) != 0) return give_up("listen");
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) return give_up("getsockname");
  uint16_t actual = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return give_up("eventfd");
  std::unique_ptr<Listener> l(new Listener(fd, actual));
  l->state_ = std::make_shared<State>();
  l->state_->fd = fd;
  l->state_->wake_fd = wake_fd;
  l->state_->addr = join_host_port(h, actual);
  return l;
}

void Listener::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->close_locked();
}

bool Listener::closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

// ---- Server state ----

namespace {

struct Conn {
  uint64_t id = 0;
  std::shared_ptr<SocketGuard> guard;
  Context ctx = Context::with_cancel(Context::background());  // ends with the connection
  std::thread thread;
  // Guarded by ServerCore::mu.
  std::optional<Clock::time_point> deadline;  // header time-out
  bool watch_hangup = false;                  // a handler runs and the body is read
};

thread_local const void* tl_server = nullptr;  // the server whose connection this thread serves

}  // namespace

struct ServerCore {
  ServerCore(Handler h, ServerOptions o) : handler(std::move(h)), options(o) {}

  Handler handler;
  ServerOptions options;
  net::io_context ioc;  // owns the sockets; only synchronous calls, never run

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;                              // guarded by mu
  uint64_t next_id = 0;                             // guarded by mu
  std::map<uint64_t, std::shared_ptr<Conn>> conns;  // guarded by mu
  std::vector<std::thread> finished;                // guarded by mu: ended, not yet joined
  std::vector<std::weak_ptr<SocketGuard>> taken_over;  // guarded by mu: WebSocket sockets
  std::set<std::shared_ptr<ListenerState>> listeners;  // guarded by mu: being served

  int monitor_wake = -1;
  bool monitor_stop = false;  // guarded by mu
  std::thread monitor;        // started by the first serve

  void set_deadline(Conn& c, std::optional<Clock::time_point> d) {
    {
      std::lock_guard lock(mu);
      c.deadline = d;
    }
    wake(monitor_wake);
  }
  void set_watch(Conn& c, bool on) {
    {
      std::lock_guard lock(mu);
      if (c.watch_hangup == on) return;
      c.watch_hangup = on;
    }
    wake(monitor_wake);
  }

  void run_monitor();
  Status accept_loop(ListenerState& st);
  void start_conn(int fd, const sockaddr_storage& sa);
  void run_conn(std::shared_ptr<Conn> conn, int fd, int family, std::string remote);
  void reap();
};

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

void ServerCore::run_monitor() {
  for (;;) {
    std::vector<pollfd> fds{{monitor_wake, POLLIN, 0}};
    std::vector<std::shared_ptr<Conn>> watched;
    std::vector<std::shared_ptr<SocketGuard>> expired;
    int timeout = -1;
    {
      std::lock_guard lock(mu);
      if (monitor_stop) return;
      auto now = Clock::now();
      for (auto& [id, c] : conns) {
        if (c->deadline) {
          if (*c->deadline <= now) {
            expired.push_back(c->guard);
            c->deadline.reset();
          } else {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*c->deadline - now).count();
            int t = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
            timeout = timeout < 0 ? t : std::min(timeout, t);
          }
        }
        if (c->watch_hangup) {
          fds.push_back({c->guard->fd, POLLRDHUP, 0});
          watched.push_back(c);
        }
      }
    }
    for (auto& g : expired) g->shutdown();
    if (!expired.empty()) continue;
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[0].revents) {
      uint64_t v;
      (void)!::read(monitor_wake, &v, sizeof v);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
      bool hung_up = false;
      {
        std::lock_guard lock(mu);
        if (watched[i - 1]->watch_hangup) {
          watched[i - 1]->watch_hangup = false;
          hung_up = true;
        }
      }
      if (hung_up) watched[i - 1]->ctx.cancel();
    }
  }
}

void ServerCore::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu);
    done.swap(finished);
  }
  for (auto& t : done) t.join();
}

Status ServerCore::accept_loop(ListenerState& st) {
  int backoff_ms = 0;
  for (;;) {
    {
      std::lock_guard lock(st.mu);
      if (st.closed) return fail(std::string(kServerClosed));
    }
    pollfd fds[2] = {{st.fd, POLLIN, 0}, {st.wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail("accept tcp " + st.addr + ": poll: " + errno_text(errno));
    }
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd = ::accept4(st.fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for now: wait a little, as for
        // any passing failure, and try again.
        backoff_ms = backoff_ms ? std::min(backoff_ms * 2, 1000) : 5;
        log::printf("http: Accept error: accept tcp {}: {}; retrying in {}ms", st.addr, errno_text(e), backoff_ms);
        pollfd w{st.wake_fd, POLLIN, 0};
        ::poll(&w, 1, backoff_ms);
        continue;
      }
      return fail("accept tcp " + st.addr + ": " + errno_text(e));
    }
    backoff_ms = 0;
    reap();
    start_conn(fd, sa);
  }
}

void ServerCore::start_conn(int fd, const sockaddr_storage& sa) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto conn = std::make_shared<Conn>();
  conn->guard = std::make_shared<SocketGuard>(fd);
  std::lock_guard lock(mu);
  if (closed) {
    ::close(fd);
    return;
  }
  conn->id = next_id++;
  int family = sa.ss_family;
  try {
    conn->thread = std::thread([this, conn, fd, family, remote = sockaddr_text(sa)]() mutable {
      run_conn(std::move(conn), fd, family, std::move(remote));
    });
  } catch (const std::system_error& e) {
    log::printf("http: Accept error: cannot start a connection thread: {}", e.what());
    ::close(fd);
    return;
  }
  conns[conn->id] = conn;
}

// ---- One connection ----

namespace {

class ConnWriter;

class Session {
 public:
  Session(ServerCore& srv, std::shared_ptr<Conn> conn, tcp::socket sock, std::string remote)
      : srv_(srv), conn_(std::move(conn)), sock_(std::move(sock)), remote_(std::move(remote)) {}

  void run();

  // For the body reader and the writer of the current request.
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

  void write_header(int status) override {
    if (status_ != 0 || session_.taken_over()) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    sent_ = headers_;  // later changes to headers() are not sent
    if (sent_.has("Content-Length")) {
      auto v = sent_.get("Content-Length");
      bool digits = !v.empty() && v.size() < 19 && std::all_of(v.begin(), v.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      if (digits) {
        declared_ = std::stoll(v);
      } else {
        log::printf("http: invalid Content-Length of {} sent", quote(v));
        sent_.remove("Content-Length");
      }
    }
  }

  Status write(std::string_view data) override {
    if (session_.taken_over()) return fail("http: connection has been hijacked");
    if (status_ == 0) write_header(200);
    if (!body_allowed(status_)) return fail("http: request method or response status code does not allow body");
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_)
      return fail("http: wrote more than the declared Content-Length");
    written_ += static_cast<int64_t>(data.size());
    if (pending_.size() + data.size() <= kWriteBuffer) {
      pending_.append(data);
      return {};
    }
    if (!header_sent_) return send_header(false, data);
    Status st = write_body(pending_, data);
    pending_.clear();
    return st;
  }

  Status flush() override {
    if (session_.taken_over()) return fail("http: connection has been hijacked");
    if (status_ == 0) write_header(200);
    if (!header_sent_) return send_header(false, {});
    Status st = write_body(pending_, {});
    pending_.clear();
    return st;
  }

  bool header_written() const override { return status_ != 0; }
  int status() const override { return status_; }

  Result<std::unique_ptr<WebSocket>> upgrade_websocket(const Request& r) override {
    if (session_.taken_over()) return fail("http: connection has been hijacked");
    if (header_sent_ || status_ != 0) return fail("websocket: the reply was already started");
    return session_.take_over(r);
  }

  // Ends the reply after the handler; true when the connection may serve
  // another request.
  bool finish() {
    if (session_.taken_over()) return false;
    if (status_ == 0) write_header(200);
    Status st;
    if (!header_sent_) {
      st = send_header(true, {});
    } else {
      st = write_body(pending_, {});
      pending_.clear();
    }
    if (st && mode_ == Mode::kChunked) st = session_.write_all({net::buffer("0\r\n\r\n", 5)});
    if (!st) return false;
    // A reply shorter than it announced leaves the client out of step.
    if (declared_ >= 0 && !head_ && body_allowed(status_) && written_ != declared_) return false;
    if (mode_ == Mode::kUntilClose) return false;
    return !close_after_;
  }

  bool header_sent() const { return header_sent_; }

 private:
  enum class Mode { kNone, kLength, kChunked, kUntilClose };

  // Settles framing and connection headers and sends the header together
  // with what is buffered and extra. final: the handler has returned.
  Status send_header(bool final, std::string_view extra) {
    Headers h = std::move(sent_);
    const bool allowed = body_allowed(status_);
    const size_t available = pending_.size() + extra.size();
    const bool has_te = h.has("Transfer-Encoding");
    const std::string te = h.get("Transfer-Encoding");
    handle_unread_body();
    bool has_cl = h.has("Content-Length");
    if (final && !has_te && allowed && !has_cl && (!head_ || available > 0)) {
      h.set("Content-Length", std::to_string(available));
      declared_ = static_cast<int64_t>(available);
      has_cl = true;
    }
    if (!h.has("Content-Type") && !has_te && allowed && available > 0) {
      std::string sample = pending_.substr(0, 512);
      if (sample.size() < 512) sample.append(extra.substr(0, 512 - sample.size()));
      h.set("Content-Type", detect_content_type(sample));
    }
    if (!h.has("Date")) h.set("Date", http_time(std::time(nullptr)));
    if (token_list_contains(h, "Connection", "close") || !keep_alive_) close_after_ = true;
    if (head_ || !allowed) {
      h.remove("Transfer-Encoding");
      mode_ = Mode::kNone;
    } else if (has_cl) {
      h.remove("Transfer-Encoding");
      mode_ = Mode::kLength;
    } else if (http11_) {
      if (has_te && iequals(te, "identity")) {
        h.remove("Transfer-Encoding");
        mode_ = Mode::kUntilClose;
        close_after_ = true;
      } else {
        h.set("Transfer-Encoding", "chunked");
        mode_ = Mode::kChunked;
      }
    } else {
      h.remove("Transfer-Encoding");
      mode_ = Mode::kUntilClose;
      close_after_ = true;
    }
    if (close_after_) {
      if (!token_list_contains(h, "Connection", "close")) {
        h.remove("Connection");
        if (http11_) h.set("Connection", "close");
      }
    } else if (!http11_) {
      h.set("Connection", "keep-alive");
    }

    std::string text = http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
    text += std::to_string(status_);
    text += ' ';
    auto reason = status_text(status_);
    text += reason.empty() ? "status code " + std::to_string(status_) : std::string(reason);
    text += "\r\n";
    for (const auto& [name, value] : h.items()) {
      if (!valid_header_name(name)) continue;
      text += name;
      text += ": ";
      for (char c : value) text += (c == '\r' || c == '\n') ? ' ' : c;
      text += "\r\n";
    }
    text += "\r\n";
    header_sent_ = true;
    std::string body = std::move(pending_);
    pending_.clear();
    if (mode_ == Mode::kNone || (body.empty() && extra.empty())) return session_.write_all({net::buffer(text)});
    if (mode_ == Mode::kChunked) {
      std::string size = chunk_size(body.size() + extra.size());
      return session_.write_all({net::buffer(text), net::buffer(size), net::buffer(body), net::buffer(extra),
                                 net::buffer("\r\n", 2)});
    }
    return session_.write_all({net::buffer(text), net::buffer(body), net::buffer(extra)});
  }

  Status write_body(std::string_view a, std::string_view b) {
    if (mode_ == Mode::kNone || (a.empty() && b.empty())) return {};
    if (mode_ == Mode::kChunked) {
      std::string size = chunk_size(a.size() + b.size());
      return session_.write_all({net::buffer(size), net::buffer(a), net::buffer(b), net::buffer("\r\n", 2)});
    }
    return session_.write_all({net::buffer(a), net::buffer(b)});
  }

  static std::string chunk_size(size_t n) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%zx\r\n", n);
    return buf;
  }

  // A reply must not go out while the client may still be sending a body
  // the handler left unread: drain a little of it, else close afterwards.
  void handle_unread_body() {
    if (session_.body_done() || close_after_) return;
    if (session_.expect_continue) {
      close_after_ = true;
      return;
    }
    char scratch[16384];
    size_t total = 0;
    while (total <= kMaxPostHandlerRead) {
      auto n = session_.read_body(scratch, sizeof scratch);
      if (!n) {
        close_after_ = true;
        return;
      }
      if (*n == 0) return;
      total += *n;
    }
    session_.body_too_large = true;
    close_after_ = true;
  }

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
Status check_upgrade(ResponseWriter& w, const Request& r) {
  auto refuse = [&](int status, std::string why) {
    w.headers().set("Sec-Websocket-Version", "13");
    plain_error(w, status_text(status), status);
    return fail(std::move(why));
  };
  if (!token_list_contains(r.headers, "Connection", "upgrade"))
    return refuse(400, "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
                       "'Connection' header");
  if (!token_list_contains(r.headers, "Upgrade", "websocket"))
    return refuse(400, "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
                       "'Upgrade' header");
  if (r.method != "GET")
    return refuse(405, "websocket: the client is not using the websocket protocol: request method is not GET");
  if (!token_list_contains(r.headers, "Sec-Websocket-Version", "13"))
    return refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  if (r.headers.has("Origin")) {
    auto origin = parse_url(r.headers.get("Origin"));
    if (!origin || !iequals(origin->host_port(), r.host))
      return refuse(403, "websocket: request origin not allowed");
  }
  auto key = base64_decode(trim(r.headers.get("Sec-Websocket-Key")));
  if (!key || key->size() != 16)
    return refuse(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
                       "value of 16-byte in length");
  return {};
}

std::string_view close_code_name(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
  }
  return "";
}

Error close_error(int code, std::string reason, std::string_view cause = {}) {
  std::string text = "websocket: close " + std::to_string(code);
  if (auto name = close_code_name(code); !name.empty()) text += " (" + std::string(name) + ")";
  std::string tail = reason.empty() ? std::string(cause) : reason;
  if (!tail.empty()) text += ": " + tail;
  auto detail = std::make_shared<WsCloseDetail>();
  detail->code = code;
  detail->reason = std::move(reason);
  return Error(std::move(text)).with_detail(std::move(detail));
}

class ServerWebSocket final : public WebSocket {
 public:
  explicit ServerWebSocket(std::shared_ptr<SocketGuard> guard) : guard_(std::move(guard)) {}

  // Completes the handshake on the calling thread, then starts the I/O
  // thread. Beast closes its socket by itself after a close handshake or a
  // failure, so it gets a duplicate; the guard's descriptor stays open until
  // this object ends and shutdowns through it never reach a reused number.
  Status start(int fd, int family, const bhttp::request<bhttp::empty_body>& req) {
    beast::error_code ec;
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail("websocket: dup: " + errno_text(errno));
    ws_.next_layer().assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), copy, ec);
    if (ec) {
      ::close(copy);
      return fail("websocket: " + ec.message());
    }
    ws_.set_option(bws::stream_base::decorator([](bws::response_type& res) { res.erase(bhttp::field::server); }));
    ws_.read_message_max(0);  // no limit until set_read_limit
    // No idle limit; the close handshake started by close() waits a bounded
    // time for the peer's answering frame.
    bws::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(5);
    t.idle_timeout = bws::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.accept(req, ec);
    if (ec) return fail("websocket: " + ec.message());
    thread_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  ~ServerWebSocket() override {
    guard_->shutdown();
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    beast::error_code ec;
    ws_.next_layer().close(ec);
    guard_->close([&] { ::close(guard_->fd); });
  }

  Result<WsMessage> read() override {
    bool binary = false;
    int code = 0;
    std::string reason;
    auto ec = run([&](auto done) {
      ws_.async_read(rbuf_, [this, &binary, &code, &reason, done](beast::error_code e, size_t) mutable {
        binary = ws_.got_binary();
        if (e == bws::error::closed) {
          code = ws_.reason().code;
          reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        }
        done(e);
      });
    });
    if (ec) {
      guard_->shutdown();  // the connection is over either way
      if (ec == bws::error::closed) return fail(close_error(code == 0 ? 1005 : code, reason));
      if (ec == bws::error::message_too_big) return fail(close_error(1009, "", "read limit exceeded"));
      bool eof = ec == net::error::eof || ec == net::error::connection_reset || ec == bhttp::error::end_of_stream;
      return fail(close_error(1006, "", eof ? "unexpected EOF" : ec.message()));
    }
    WsMessage m{binary, beast::buffers_to_string(rbuf_.data())};
    rbuf_.consume(rbuf_.size());
    return m;
  }

  Status write(const WsMessage& message) override {
    std::lock_guard lock(write_mu_);
    auto ec = run([&](auto done) {
      ws_.binary(message.binary);
      ws_.async_write(net::buffer(message.data), [done](beast::error_code e, size_t) mutable { done(e); });
    });
    if (ec) return fail("websocket: write: " + ec.message());
    return {};
  }

  Status ping(std::string_view payload) override {
    if (payload.size() > 125) return fail("websocket: control frame too long");
    std::lock_guard lock(write_mu_);
    auto ec = run([&](auto done) {
      ws_.async_ping(bws::ping_data(payload.data(), payload.size()), [done](beast::error_code e) mutable { done(e); });
    });
    if (ec) return fail("websocket: ping: " + ec.message());
    return {};
  }

  Status close(int code, std::string_view reason) override {
    if (reason.size() > 123) return fail("websocket: control frame too long");
    std::lock_guard lock(write_mu_);
    auto ec = run([&](auto done) {
      bws::close_reason cr;
      cr.code = static_cast<uint16_t>(code);
      cr.reason = bws::reason_string(reason.data(), reason.size());
      ws_.async_close(cr, [done](beast::error_code e) mutable { done(e); });
    });
    guard_->shutdown();
    if (ec && ec != net::error::eof && ec != beast::error::timeout) return fail("websocket: close: " + ec.message());
    return {};
  }

  void abort() override { guard_->shutdown(); }

  void set_read_limit(size_t bytes) override {
    net::post(ioc_, [this, bytes] { ws_.read_message_max(bytes); });
  }

 private:
  // Starts an operation on the I/O thread and waits for its completion.
  template <class Start>
  beast::error_code run(Start start) {
    auto promise = std::make_shared<std::promise<beast::error_code>>();
    auto future = promise->get_future();
    net::post(ioc_, [promise, start = std::move(start)]() mutable {
      start([promise](beast::error_code ec) { promise->set_value(ec); });
    });
    try {
      return future.get();
    } catch (const std::future_error&) {  // the I/O thread was stopped
      return net::error::operation_aborted;
    }
  }

  std::shared_ptr<SocketGuard> guard_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_{ioc_.get_executor()};
  bws::stream<tcp::socket, false> ws_{ioc_};
  std::thread thread_;
  std::mutex write_mu_;      // one data or control frame at a time
  beast::flat_buffer rbuf_;  // used by the reading thread only
};

// ---- Session ----

Status Session::write_all(std::initializer_list<net::const_buffer> buffers) {
  if (broken_) return fail("http: write on a broken connection");
  beast::error_code ec;
  net::write(sock_, buffers, ec);
  if (ec) {
    broken_ = true;
    return fail("write tcp " + remote_ + ": " + ec.message());
  }
  return {};
}

void Session::send_continue() {
  if (!expect_continue || continue_sent || (writer_ && writer_->header_sent())) return;
  continue_sent = true;
  (void)write_all({net::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25)});
}

Result<size_t> Session::read_body(char* buffer, size_t size) {
  if (body_too_large) return fail("http: request body too large");
  if (body_error) return fail(*body_error);
  if (body_done()) return size_t{0};
  if (size == 0) return size_t{0};
  send_continue();
  for (;;) {
    auto& body = parser_->get().body();
    body.data = buffer;
    body.size = size;
    body.more = true;
    beast::error_code ec;
    bhttp::read_some(sock_, buf_, *parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = size - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      body_error = Error(ec == bhttp::error::partial_message || ec == net::error::eof ? "unexpected EOF"
                                                                                       : ec.message());
      broken_ = true;
      return fail(*body_error);
    }
    if (parser_->is_done()) srv_.set_watch(*conn_, true);
    if (got > 0 || parser_->is_done()) return got;
  }
}

Result<std::unique_ptr<WebSocket>> Session::take_over(const Request& r) {
  TRY(check_upgrade(*writer_, r));
  srv_.set_watch(*conn_, false);
  bhttp::request<bhttp::empty_body> req(parser_->get().base());
  beast::error_code ec;
  int family = sock_.local_endpoint(ec).protocol() == tcp::v6() ? AF_INET6 : AF_INET;
  int fd = sock_.release(ec);
  if (ec) {
    plain_error(*writer_, status_text(500), 500);
    return fail("websocket: " + ec.message());
  }
  taken_over_ = true;
  {
    std::lock_guard lock(srv_.mu);
    auto& list = srv_.taken_over;
    list.erase(std::remove_if(list.begin(), list.end(), [](auto& w) { return w.expired(); }), list.end());
    list.push_back(conn_->guard);
  }
  auto ws = std::make_unique<ServerWebSocket>(conn_->guard);
  TRY(ws->start(fd, family, req));
  return std::unique_ptr<WebSocket>(std::move(ws));
}

void Session::write_error_reply(std::string_view status_line, std::string_view body) {
  std::string text = "HTTP/1.1 ";
  text += status_line;
  text += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  text += body;
  (void)write_all({net::buffer(text)});
}

void Session::run() {
  const auto& options = srv_.options;
  bool first = true;
  for (;;) {
    if (!first && buf_.size() == 0) {
      // Between requests the connection may stay idle without limit; the
      // header time-out starts with the next request's first byte.
      beast::error_code ec;
      size_t n = sock_.read_some(buf_.prepare(4096), ec);
      if (ec || n == 0) break;
      buf_.commit(n);
    }
    first = false;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(options.max_header_bytes, UINT32_MAX)));
    // Unlimited; boost::none trips a comparison bug of Beast 1.74.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    const bool timed = options.header_timeout.count() > 0;  // zero: no limit
    if (timed) srv_.set_deadline(*conn_, Clock::now() + options.header_timeout);
    beast::error_code ec;
    bhttp::read_header(sock_, buf_, *parser_, ec);
    if (timed) srv_.set_deadline(*conn_, std::nullopt);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        write_error_reply("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        write_error_reply("400 Bad Request", "400 Bad Request");
      }
      break;  // time-outs and broken connections end without a reply
    }
    if (!serve_one()) break;
  }
  parser_.reset();
  if (taken_over_) return;
  int pending_input = 0;
  if (!linger_) ::ioctl(sock_.native_handle(), FIONREAD, &pending_input);
  if (linger_ || pending_input > 0) {
    // The client may still be sending a body we did not read; closing now
    // would reset the connection and could destroy the reply before the
    // client reads it. Half-close and discard for a short while first.
    int fd = sock_.native_handle();
    ::shutdown(fd, SHUT_WR);
    auto until = Clock::now() + std::chrono::milliseconds(500);
    char scratch[16384];
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      if (::recv(fd, scratch, sizeof scratch, 0) <= 0) break;
    }
  }
  conn_->guard->close([&] {
    beast::error_code ec;
    sock_.close(ec);
  });
}

bool Session::serve_one() {
  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.remote_addr = remote_;
  if (msg.version() != 10 && msg.version() != 11) {
    write_error_reply("505 HTTP Version Not Supported", "unsupported protocol version");
    return false;
  }
  int hosts = 0;
  for (const auto& f : msg) {
    std::string name(f.name_string());
    if (iequals(name, "Host")) {
      ++hosts;
      req.host = std::string(f.value());
    }
    req.headers.add(std::move(name), std::string(f.value()));
  }
  if (hosts > 1) {
    write_error_reply("400 Bad Request", "400 Bad Request: too many Host headers");
    return false;
  }
  if (hosts == 0 && msg.version() == 11) {
    write_error_reply("400 Bad Request", "400 Bad Request: missing required Host header");
    return false;
  }
  std::string_view target = req.target;
  if (target.starts_with('/')) {
    target = target.substr(0, target.find('#'));
    auto q = target.find('?');
    req.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    auto path = unescape(req.raw_path, false);
    if (!path) {
      write_error_reply("400 Bad Request", "400 Bad Request");
      return false;
    }
    req.path = std::move(*path);
  } else if (target == "*" && req.method == "OPTIONS") {
    req.path = req.raw_path = "*";
  } else {
    auto url = parse_url(target);
    if (!url || url->host.empty()) {
      write_error_reply("400 Bad Request", "400 Bad Request");
      return false;
    }
    req.host = url->host_port();
    req.raw_path = url->raw_path.empty() ? "/" : url->raw_path;
    req.path = url->raw_path.empty() ? "/" : url->path;
    req.raw_query = url->raw_query;
  }
  auto expect = req.headers.get("Expect");
  expect_continue = false;
  continue_sent = false;
  body_too_large = false;
  body_error.reset();
  if (!expect.empty()) {
    if (!iequals(expect, "100-continue")) {
      write_error_reply("417 Expectation Failed", "");
      return false;
    }
    expect_continue = msg.version() == 11 && !parser_->is_done();
  }
  if (auto cl = parser_->content_length()) {
    req.content_length = static_cast<int64_t>(*cl);
  } else {
    req.content_length = parser_->chunked() ? -1 : 0;
  }
  std::shared_ptr<ConnBody> body;
  if (!parser_->is_done()) {
    body = std::make_shared<ConnBody>(this);
    req.body = body;
  } else {
    srv_.set_watch(*conn_, true);
  }
  req.context = Context::with_cancel(conn_->ctx);

  ConnWriter writer(*this, req, msg.keep_alive());
  writer_ = &writer;
  bool crashed = false;
  try {
    srv_.handler(writer, req);
  } catch (const std::exception& e) {
    log::printf("http: panic serving {}: {}", remote_, e.what());
    crashed = true;
  } catch (...) {
    log::printf("http: panic serving {}: unknown exception", remote_);
    crashed = true;
  }
  srv_.set_watch(*conn_, false);
  if (body) body->detach();
  req.context.cancel();
  bool keep = !crashed && !taken_over_ && writer.finish() && !broken_;
  writer_ = nullptr;
  if (!body_done() && !broken_ && !taken_over_) linger_ = true;
  return keep && body_done();
}

}  // namespace

void ServerCore::run_conn(std::shared_ptr<Conn> conn, int fd, int family, std::string remote) {
  tl_server = this;
  {
    tcp::socket sock(ioc);
    beast::error_code ec;
    sock.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      conn->guard->close([&] { ::close(fd); });
    } else {
      Session session(*this, conn, std::move(sock), std::move(remote));
      session.run();
    }
  }
  conn->ctx.cancel();
  std::lock_guard lock(mu);
  finished.push_back(std::move(conn->thread));
  conns.erase(conn->id);
  cv.notify_all();
}

// ---- Server ----

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>(std::move(handler), options)) {
  impl_->monitor_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  close();
  {
    std::lock_guard lock(impl_->mu);
    impl_->monitor_stop = true;
  }
  wake(impl_->monitor_wake);
  if (impl_->monitor.joinable()) impl_->monitor.join();
  impl_->reap();
  ::close(impl_->monitor_wake);
}

Status Server::serve(Listener& listener) {
  auto st = listener.state_;
  {
    std::lock_guard lock(st->mu);
    if (st->closed) return fail(std::string(kServerClosed));
    ++st->serving;
  }
  bool refused = false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) {
      refused = true;
    } else {
      impl_->listeners.insert(st);
      if (!impl_->monitor.joinable()) impl_->monitor = std::thread([impl = impl_.get()] { impl->run_monitor(); });
    }
  }
  Status result = refused ? Status(fail(std::string(kServerClosed))) : impl_->accept_loop(*st);
  {
    std::lock_guard lock(impl_->mu);
    impl_->listeners.erase(st);
  }
  std::lock_guard lock(st->mu);
  --st->serving;
  if (st->closed && st->serving == 0) st->close_locked();
  return result;
}

void Server::close() {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::shared_ptr<SocketGuard>> taken;
  std::vector<std::shared_ptr<ListenerState>> listeners;
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    for (auto& [id, c] : s.conns) conns.push_back(c);
    for (auto& w : s.taken_over)
      if (auto g = w.lock()) taken.push_back(std::move(g));
    s.taken_over.clear();
    listeners.assign(s.listeners.begin(), s.listeners.end());
  }
  for (auto& st : listeners) {
    std::lock_guard lock(st->mu);
    st->close_locked();
  }
  for (auto& g : taken) g->shutdown();
  for (auto& c : conns) {
    c->guard->shutdown();
    c->ctx.cancel();
  }
  // A handler that closes its own server cannot wait for its own thread.
  const bool inside = tl_server == static_cast<ServerCore*>(impl_.get());
  std::vector<std::thread> done;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.conns.size() <= (inside ? 1u : 0u); });
    done.swap(s.finished);
  }
  for (auto& t : done)
    if (t.get_id() != std::this_thread::get_id()) t.join();
}

}  // namespace base::http

// The HTTP/1.1 server: accepting, the per-connection threads and the
// monitor thread of time-outs and hang-ups. Every Beast and Asio include of
// the library lives in the http_server*, http_listener and http_session
// sources.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/http_server_internal.h"
#include "base/log.h"

namespace base::http {

using namespace detail;

namespace {

thread_local const void* tl_server = nullptr;  // the server whose connection this thread serves

}  // namespace

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

namespace detail {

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

bool token_list_contains(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.values(name))
    for (const auto& t : split(v, ','))
      if (iequals(trim(t), token)) return true;
  return false;
}

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  return true;
}

void ServerCore::run_monitor() {
  for (;;) {
    std::vector<pollfd> fds{{monitor_wake, POLLIN, 0}};
    std::vector<std::shared_ptr<Conn>> watched;
    std::vector<std::shared_ptr<SocketGuard>> expired;
    int timeout = -1;
    {
      MutexLock lock(mu);
      if (monitor_stop) return;
      // Ordered against notify_monitor: a deadline stored before the scan
      // is seen by it, and one stored during it asks for another scan.
      monitor_wakeup.begin_scan();
      auto now = Clock::now();
      for (auto& [id, c] : conns) {
        if (int64_t d = c->deadline.load()) {
          if (from_ticks(d) <= now) {
            // Unless the connection set another meanwhile.
            if (c->deadline.compare_exchange_strong(d, 0)) expired.push_back(c->guard);
          } else {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(from_ticks(d) - now).count();
            int t = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
            timeout = timeout < 0 ? t : std::min(timeout, t);
          }
        }
        if (c->watch_hangup.load()) {
          fds.push_back({c->guard->fd, POLLRDHUP, 0});
          watched.push_back(c);
        }
      }
      // Watches set meanwhile are picked up by the next round (set_watch).
      if (!watched.empty()) {
        int t = static_cast<int>(kWatchLatency.count());
        timeout = timeout < 0 ? t : std::min(timeout, t);
      }
      if (!expired.empty()) timeout = 0;
      int64_t until = timeout < 0 ? MonitorWakeup::kIdle : ticks(now + std::chrono::milliseconds(timeout));
      if (!monitor_wakeup.end_scan(until)) timeout = 0;
    }
    for (auto& g : expired) g->shutdown();
    if (timeout == 0) continue;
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
      if (watched[i - 1]->watch_hangup.exchange(false)) watched[i - 1]->ctx.cancel();
    }
  }
}

Status ServerCore::accept_loop(ListenerState& st) {
  int backoff_ms = 0;
  for (;;) {
    {
      MutexLock lock(st.mu);
      if (st.closed) return fail(server_closed_error());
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
    start_conn(fd, sa);
  }
}

void ServerCore::start_conn(int fd, const sockaddr_storage& sa) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto conn = std::make_shared<Conn>();
  conn->guard = std::make_shared<SocketGuard>(fd);
  MutexLock lock(mu);
  if (closed) {
    ::close(fd);
    return;
  }
  const bool full = options.max_connections > 0 && conns.size() - evicted >= options.max_connections;
  if (!full) evicting = false;
  if (full && !evict_one_locked()) {
    // Every connection is busy with a request. Refused at once, so the
    // open ones keep their descriptors and the client learns why instead
    // of waiting.
    if (!refusing) log::printf("http: Accept error: {} connections busy; refusing new ones", conns.size());
    refusing = true;
    constexpr std::string_view body = "503 Service Unavailable: too many open connections";
    std::string reply = fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: {}\r\n\r\n{}",
        body.size(), body);
    (void)!::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    return;
  }
  refusing = false;
  conn->id = next_id++;
  conn->waiting_since.store(ticks(Clock::now()));
  int family = sa.ss_family;
  try {
    // Under mu, so the connection is registered before its end unregisters it.
    conn_tasks.spawn([this, conn, fd, family, remote = sockaddr_text(sa)]() mutable {
      run_conn(std::move(conn), fd, family, std::move(remote));
    });
  } catch (const std::system_error& e) {
    log::printf("http: Accept error: cannot start a connection thread: {}", e.what());
    ::close(fd);
    return;
  }
  conns[conn->id] = conn;
}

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
  MutexLock lock(mu);
  if (conn->evicted) --evicted;
  conns.erase(conn->id);
  cv.notify_all();
}

bool ServerCore::evict_one_locked() {
  for (;;) {
    // Idle keep-alive connections go first: their clients expect such a
    // close and open another. Then the ones silent longest since they came.
    Conn* victim = nullptr;
    int victim_phase = Conn::kBusy;
    int64_t victim_since = 0;
    for (auto& [id, c] : conns) {
      int p = c->phase.load();
      if (p != Conn::kIdle && p != Conn::kFresh) continue;
      int64_t since = c->waiting_since.load();
      bool better = !victim || (p == Conn::kIdle && victim_phase == Conn::kFresh) ||
                    (p == victim_phase && since < victim_since);
      if (!better) continue;
      victim = c.get();
      victim_phase = p;
      victim_since = since;
    }
    if (!victim) return false;
    // Unless its request started meanwhile: then look again.
    if (!victim->phase.compare_exchange_strong(victim_phase, Conn::kEvicted)) continue;
    if (!evicting) log::printf("http: {} connections open; closing the ones waiting longest", conns.size());
    evicting = true;
    victim->evicted = true;
    ++evicted;
    victim->guard->shutdown();
    return true;
  }
}

}  // namespace detail

// ---- Server ----

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>(std::move(handler), options)) {
  impl_->monitor_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  close();
  {
    MutexLock lock(impl_->mu);
    impl_->monitor_stop = true;
  }
  wake(impl_->monitor_wake);
  if (impl_->monitor.joinable()) impl_->monitor.join();
  impl_->conn_tasks.join_all();
  ::close(impl_->monitor_wake);
}

Status Server::serve(Listener& listener) {
  auto st = listener.state_;
  {
    MutexLock lock(st->mu);
    if (st->closed) return fail(server_closed_error());
    ++st->serving;
  }
  bool refused = false;
  {
    MutexLock lock(impl_->mu);
    if (impl_->closed) {
      refused = true;
    } else {
      impl_->listeners.insert(st);
      if (!impl_->monitor.joinable()) impl_->monitor = std::thread([impl = impl_.get()] { impl->run_monitor(); });
    }
  }
  Status result = refused ? Status(fail(server_closed_error())) : impl_->accept_loop(*st);
  {
    MutexLock lock(impl_->mu);
    impl_->listeners.erase(st);
  }
  MutexLock lock(st->mu);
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
    MutexLock lock(s.mu);
    s.closed = true;
    for (auto& [id, c] : s.conns) conns.push_back(c);
    for (auto& w : s.taken_over)
      if (auto g = w.lock()) taken.push_back(std::move(g));
    s.taken_over.clear();
    listeners.assign(s.listeners.begin(), s.listeners.end());
  }
  for (auto& st : listeners) {
    MutexLock lock(st->mu);
    st->close_locked();
  }
  for (auto& g : taken) g->shutdown();
  for (auto& c : conns) {
    c->guard->shutdown();
    c->ctx.cancel();
  }
  // A handler that closes its own server cannot wait for its own thread.
  const bool inside = tl_server == static_cast<ServerCore*>(impl_.get());
  {
    MutexLock lock(s.mu);
    s.cv.wait(lock, [&]() REQUIRES(s.mu) { return s.conns.size() <= (inside ? 1u : 0u); });
  }
  // The other connections' tasks are past their work; from outside, wait
  // until they have ended.
  if (!inside) s.conn_tasks.join_all();
}

}  // namespace base::http

// The TCP listener: bound with address reuse, closed from any thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/http_server_internal.h"

namespace base::http {

using detail::errno_text;
using detail::join_host_port;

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
  MutexLock lock(state_->mu);
  state_->close_locked();
}

bool Listener::closed() const {
  MutexLock lock(state_->mu);
  return state_->closed;
}
}  // namespace base::http

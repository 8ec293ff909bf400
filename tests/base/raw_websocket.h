// A scripted WebSocket peer on a raw loopback socket, for the framing
// tests: after the handshake it sends exactly the bytes a test gives, such
// as a frame header announcing more than will ever come.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::http::testing {

// One blocking loopback connection; reads give up after a minute, so a
// stuck test fails instead of hanging.
class RawSocket {
 public:
  explicit RawSocket(int fd) : fd_(fd) {
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  static RawSocket connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return RawSocket(fd);
  }
  RawSocket(RawSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RawSocket(const RawSocket&) = delete;
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool send(std::string_view s) {
    while (!s.empty()) {
      auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Up to n bytes: fewer only at the end of the stream or a failure.
  std::string recv_exact(size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      auto k = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (k <= 0) break;
      out.append(buf, static_cast<size_t>(k));
    }
    return out;
  }
  // Everything up to and including delim (a handshake's head).
  std::string recv_until(std::string_view delim) {
    std::string out;
    char c;
    while (!out.ends_with(delim) && ::recv(fd_, &c, 1, 0) == 1) out += c;
    return out;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // The code of the next close frame, skipping other frames; -1 when the
  // stream ends first.
  int read_close_code() {
    for (;;) {
      std::string h = recv_exact(2);
      if (h.size() < 2) return -1;
      uint64_t len = static_cast<uint8_t>(h[1]) & 0x7F;
      bool masked = static_cast<uint8_t>(h[1]) & 0x80;
      if (len >= 126) {
        std::string ext = recv_exact(len == 126 ? 2 : 8);
        len = 0;
        for (char b : ext) len = (len << 8) | static_cast<uint8_t>(b);
      }
      std::string key = masked ? recv_exact(4) : std::string();
      std::string payload = recv_exact(static_cast<size_t>(len));
      if (payload.size() < len) return -1;
      for (size_t i = 0; masked && i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
      if ((static_cast<uint8_t>(h[0]) & 0x0F) != 8) continue;
      if (payload.size() < 2) return 1005;
      return static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
    }
  }

 private:
  int fd_;
};

// A final frame's header in the 8-byte length form, whatever the length;
// when masked, with the key 0, so the payload goes as it is.
inline std::string frame_header(uint8_t opcode, uint64_t length, bool masked) {
  std::string h;
  h += static_cast<char>(0x80 | opcode);
  h += static_cast<char>((masked ? 0x80 : 0) | 127);
  for (int i = 7; i >= 0; --i) h += static_cast<char>(length >> (8 * i));
  if (masked) h.append(4, '\0');
  return h;
}

}  // namespace base::http::testing

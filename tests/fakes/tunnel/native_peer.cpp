// tunnel-native-peer: the server side of the tunnel protocol in plain C++
// over OpenSSL, for the tunnel bench. Written apart from the library on
// purpose (it shares no code with it), so the bench measures the library
// against an independent endpoint.
//
// Usage: tunnel-native-peer CERT KEY CLIENT_CERT
// Prints its loopback port, then serves one tunnel connection after another.
// Every DialRequest is dialled on 127.0.0.1. TLS 1.3 with
// TLS_AES_256_GCM_SHA384 only; the client must present CLIENT_CERT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

struct Chan {
  int fd = -1;
  bool read_open = true;  // still reading the local side
};

int dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_all_fd(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

class Session {
 public:
  Session(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}

  void run() {
    uint8_t own[3] = {1, 0, 2};
    if (!tls_write(own, 3)) return;
    std::vector<pollfd> fds;
    std::vector<uint32_t> ids;
    std::vector<uint8_t> buf(65536);
    bool version_read = false;
    for (;;) {
      fds.assign(1, pollfd{fd_, POLLIN, 0});
      ids.assign(1, 0);
      for (auto& [id, ch] : chans_)
        if (ch.read_open) {
          fds.push_back(pollfd{ch.fd, POLLIN, 0});
          ids.push_back(id);
        }
      if (SSL_pending(ssl_) == 0 && poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (SSL_pending(ssl_) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) {
          int e = SSL_get_error(ssl_, n);
          if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return;
        } else {
          in_.insert(in_.end(), buf.begin(), buf.begin() + n);
          if (!version_read && in_.size() >= 3) {
            version_read = true;
            in_.erase(in_.begin(), in_.begin() + 3);
          }
          if (version_read && !parse()) return;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto it = chans_.find(ids[i]);
        if (it == chans_.end()) continue;  // closed by a message just read
        auto& ch = it->second;
        ssize_t n = recv(ch.fd, buf.data() + 8, 32768, 0);
        if (n > 0) {
          buf[0] = 3;
          buf[1] = 0;
          put32(buf.data() + 2, ids[i]);
          buf[6] = static_cast<uint8_t>(n >> 8);
          buf[7] = static_cast<uint8_t>(n);
          if (!tls_write(buf.data(), static_cast<size_t>(n) + 8)) return;
        } else {
          ch.read_open = false;
          uint8_t m[5] = {4};
          put32(m + 1, ids[i]);
          if (!tls_write(m, 5)) return;
        }
      }
    }
  }

  ~Session() {
    for (auto& [id, ch] : chans_) close(ch.fd);
  }

 private:
  static void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
  }
  static uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }

  bool tls_write(const uint8_t* p, size_t n) {
    while (n > 0) {
      int w = SSL_write(ssl_, p, static_cast<int>(n));
      if (w > 0) {
        p += w;
        n -= static_cast<size_t>(w);
        continue;
      }
      int e = SSL_get_error(ssl_, w);
      if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
      pollfd pfd{fd_, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      poll(&pfd, 1, -1);
    }
    return true;
  }

  // Acts on every whole message in in_; false ends the session.
  bool parse() {
    size_t at = 0;
    for (;;) {
      size_t left = in_.size() - at;
      if (left < 1) break;
      const uint8_t* m = in_.data() + at;
      size_t need = m[0] == 0 ? 11 : m[0] == 3 ? 8 : m[0] == 5 ? 1 : 5;
      if (m[0] == 3 && left >= 8) need = 8 + (size_t{m[6]} << 8 | m[7]);
      if (left < need) break;
      if (m[0] == 0) {
        uint32_t id = get32(m + 1);
        uint16_t port = static_cast<uint16_t>(m[5] << 8 | m[6]);
        int fd = dial(port);
        uint8_t reply[5] = {static_cast<uint8_t>(fd >= 0 ? 1 : 2)};
        put32(reply + 1, id);
        if (fd >= 0) chans_[id] = Chan{fd, true};
        if (!tls_write(reply, 5)) return false;
      } else if (m[0] == 3) {
        auto it = chans_.find(get32(m + 2));
        if (it != chans_.end()) write_all_fd(it->second.fd, m + 8, need - 8);
      } else if (m[0] == 4) {
        auto it = chans_.find(get32(m + 1));
        if (it != chans_.end()) {
          shutdown(it->second.fd, SHUT_WR);
          if (!it->second.read_open) {
            close(it->second.fd);
            chans_.erase(it);
          }
        }
      } else if (m[0] == 5) {
        return false;
      }
      at += need;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(at));
    return true;
  }

  SSL* ssl_;
  int fd_;
  std::vector<uint8_t> in_;
  std::map<uint32_t, Chan> chans_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tunnel-native-peer CERT KEY CLIENT_CERT\n");
    return 2;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384");
  if (SSL_CTX_use_certificate_chain_file(ctx, argv[1]) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(ctx, argv[3], nullptr) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx), X509_V_FLAG_PARTIAL_CHAIN);

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 16) != 0) return 1;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      std::fprintf(stderr, "tunnel-native-peer: %s %s\n", SSL_get_version(ssl), SSL_get_cipher_name(ssl));
      Session(ssl, fd).run();
    } else {
      ERR_print_errors_fp(stderr);
    }
    SSL_free(ssl);
    close(fd);
  }
}

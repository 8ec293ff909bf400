// A loopback HTTPS server for certificate tests: serves one connection at
// a time on 127.0.0.1 with the given chain and key, and answers every
// request that completes its handshake with "200 OK" and the body "ok".
// Header-only; needs OpenSSL's libssl at link time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace fakes::upstream {

class TlsServer {
 public:
  // chain_pem: the leaf first, then any intermediates to send with it.
  TlsServer(const std::string& chain_pem, const std::string& key_pem) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
    bool first = true;
    while (X509* c = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) {
      if (first)
        SSL_CTX_use_certificate(ctx_, c);
      else
        SSL_CTX_add1_chain_cert(ctx_, c);
      X509_free(c);
      first = false;
    }
    ERR_clear_error();
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (first || !key || SSL_CTX_use_PrivateKey(ctx_, key) != 1)
      throw std::runtime_error("tls server: bad chain or key");
    EVP_PKEY_free(key);

    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0)
      throw std::runtime_error("tls server: cannot listen");
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (pipe(wake_) != 0) throw std::runtime_error("tls server: pipe");
    thread_ = std::thread([this] { run(); });
  }

  ~TlsServer() {
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
    SSL_CTX_free(ctx_);
  }

  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  void run() {
    // A client that drops the connection makes writes fail with EPIPE
    // instead of ending the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      serve(conn);
      close(conn);
    }
  }

  void serve(int conn) {
    timeval tv{5, 0};  // a client that stalls cannot hold the server
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      static constexpr char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      if (request.find("\r\n\r\n") != std::string::npos) {
        SSL_write(ssl, kReply, sizeof kReply - 1);
        SSL_shutdown(ssl);
      }
    }
    ERR_clear_error();
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace fakes::upstream

// A raw HTTP/1.1 client that shows the exact framing on the wire, and a
// server on an ephemeral loopback port, for the server's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http.h"

namespace base::http::testing {

struct Reply {
  std::string status_line;
  int status = 0;
  Headers headers;
  std::string body;
  bool chunked = false;
};

// A blocking HTTP/1.1 client over one connection.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{60, 0};  // a stuck test fails instead of hanging; a loaded machine is slower by far
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(std::string_view s) {
    while (!s.empty()) {
      auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The next reply (1xx included); nullopt when the connection ends first.
  std::optional<Reply> read_reply(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    Reply r;
    auto lines = split(head_text, "\r\n");
    r.status_line = lines[0];
    r.status = std::stoi(lines[0].substr(9, 3));
    for (size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      r.headers.add(lines[i].substr(0, colon), std::string(trim(lines[i].substr(colon + 1))));
    }
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (r.headers.get("Transfer-Encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        auto line = read_line();
        if (!line) return std::nullopt;
        size_t n = std::stoul(*line, nullptr, 16);
        if (n == 0) {
          while (auto trailer = read_line())
            if (trailer->empty()) break;
          return r;
        }
        auto data = read_n(n + 2);
        if (!data) return std::nullopt;
        r.body += data->substr(0, n);
      }
    }
    if (r.headers.has("Content-Length")) {
      auto data = read_n(std::stoul(r.headers.get("Content-Length")));
      if (!data) return std::nullopt;
      r.body = *data;
      return r;
    }
    while (fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // What arrives until the connection ends or the receive time-out.
  std::string rest() {
    while (fill()) {
    }
    return std::exchange(buf_, {});
  }

  // True while the server has not ended the connection, looking without
  // waiting.
  bool open_now() {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char c;
    auto n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  // True when the server ended the connection with nothing more to read.
  bool at_eof() {
    if (!buf_.empty()) return false;
    char c;
    auto n = ::recv(fd_, &c, 1, 0);
    if (n == 1) buf_ += c;
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  static std::vector<std::string> split(const std::string& s, std::string_view sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
      auto pos = s.find(sep, start);
      out.push_back(s.substr(start, pos - start));
      if (pos == std::string::npos) return out;
      start = pos + sep.size();
    }
  }
  static std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
  }
  bool fill() {
    char tmp[65536];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  std::optional<std::string> read_line() {
    size_t end;
    while ((end = buf_.find("\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    std::string line = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    return line;
  }
  std::optional<std::string> read_n(size_t n) {
    while (buf_.size() < n)
      if (!fill()) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// A server on an ephemeral port, serving on its own thread.
class Running {
 public:
  explicit Running(Handler h, ServerOptions o = {}) : server_(std::move(h), o) {
    listener_ = std::move(Listener::listen("127.0.0.1", 0).value());
    port = listener_->port();
    thread_ = std::thread([this] { result_ = server_.serve(*listener_); });
  }
  ~Running() { (void)stop(); }
  Status stop() {
    if (thread_.joinable()) {
      server_.close();
      thread_.join();
    }
    return result_;
  }
  Server& server() { return server_; }
  Listener& listener() { return *listener_; }
  std::thread& serve_thread() { return thread_; }
  Status result() const { return result_; }

  uint16_t port = 0;

 private:
  Server server_;
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  Status result_;
};

inline std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

}  // namespace base::http::testing

// A scripted HTTP server on 127.0.0.1 that records what it receives. It
// serves as a backend's origin or, named in HTTP_PROXY, as a forward proxy
// that answers for any absolute-form target itself, so requests for public
// addresses never leave the machine.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http.h"

namespace fakes::upstream {

struct Received {
  std::string method;
  std::string target;  // as sent: absolute form when it came as a proxy
  std::string path;
  base::http::Headers headers;
  std::string body;
};

class LoopbackServer {
 public:
  explicit LoopbackServer(base::http::Handler script) : script_(std::move(script)) {
    auto listener = base::http::Listener::listen("127.0.0.1", 0);
    if (!listener) throw std::runtime_error("loopback server: " + listener.error().text());
    listener_ = std::move(*listener);
    server_ = std::make_unique<base::http::Server>([this](base::http::ResponseWriter& w, base::http::Request& r) {
      Received got{r.method, r.target, r.path, r.headers, {}};
      if (auto body = r.read_body()) got.body = *body;
      {
        std::lock_guard lock(mu_);
        received_.push_back(got);
      }
      script_(w, r);
    });
    thread_ = std::thread([this] { (void)server_->serve(*listener_); });
  }
  ~LoopbackServer() {
    listener_->close();
    server_->close();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return listener_->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string url() const { return "http://" + host(); }
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  base::http::Handler script_;
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
};

// Sets or clears environment variables for a scope and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }
  // No proxy variables at all.
  void clearProxies() {
    for (const char* n :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"})
      unset(n);
  }

 private:
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace fakes::upstream

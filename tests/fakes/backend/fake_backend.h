// Test fixture around the fake platform backend (fake_backend.py): starts it
// on free loopback ports, scripts it and reads its recordings through its
// control API, and stops it when destroyed. See README.md beside this file.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"

namespace fakes {

// One request the fake received.
struct RecordedRequest {
  std::string server;  // "http", "https" or "proxy"
  std::string method;
  std::string target;  // raw request target as sent
  std::string path;    // target before '?', still escaped
  std::string query;   // after '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string cookie;  // the Cookie header, "" when absent
  std::string body;
  double time = 0;     // arrival, seconds on the fake's monotonic clock

  // First header value by name (any case), "" when absent.
  std::string header(std::string_view name) const;
  // Every Cookie header line as sent.
  std::vector<std::string> cookie_lines() const;
};

class FakeBackend {
 public:
  // Starts the program and waits for its ports. The temp folder holds the
  // generated test CA and server certificate.
  static base::Result<std::unique_ptr<FakeBackend>> start();
  ~FakeBackend();

  std::string http_url() const;   // "http://127.0.0.1:<port>"
  std::string https_url() const;  // "https://127.0.0.1:<port>"
  std::string http_host() const;  // "127.0.0.1:<port>"
  std::string https_host() const;
  uint16_t http_port() const { return http_port_; }
  uint16_t https_port() const { return https_port_; }
  uint16_t proxy_port() const { return proxy_port_; }
  // PEM of the test CA that signed the HTTPS server's certificate.
  const std::string& ca_pem() const { return ca_pem_; }

  // Control API.
  base::Status reset();
  // A rule: {"method": "GET"|"*", "path": exact | "prefix": ..., "responses": [
  //   {"status", "json" | "body" | "body_b64", "headers": [[k, v]...],
  //    "delay_ms", "hang", "reset", "websocket": "echo", "stream": {...}} ...]}
  // Later rules win; the last response of a rule repeats.
  base::Status add_rule(const base::json::Value& rule);
  base::Status add_user(const std::string& email, const std::string& public_key_pem, int extra_factors = 0);
  base::Status add_vm(const std::string& vm_id, const std::string& public_key_pem);
  // Creates a session directly; gives its SessionInfo document.
  base::Result<base::json::Value> add_session(const base::json::Value& doc);
  base::Status configure(const base::json::Value& config);
  base::Result<base::json::Value> stats();
  base::Result<std::vector<RecordedRequest>> requests();
  // Any control path, for the vault's (/vault/..., see fake_vault.py).
  base::Result<base::json::Value> control_call(const std::string& method, const std::string& path,
                                               const base::json::Value* body = nullptr) {
    return control(method, path, body);
  }

 private:
  FakeBackend() = default;
  base::Result<base::json::Value> control(const std::string& method, const std::string& path,
                                          const base::json::Value* body);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  uint16_t http_port_ = 0, https_port_ = 0, control_port_ = 0, proxy_port_ = 0;
  std::string workdir_;
  std::string ca_pem_;
};

}  // namespace fakes

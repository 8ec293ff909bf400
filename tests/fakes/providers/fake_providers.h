// Test fixture around the fake storage providers (fake_providers.py): starts
// them on free loopback ports with a JSON fixture, scripts faults, reads the
// request log, and stops them when destroyed.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace fakes {

struct ProviderRequest {
  std::string server;  // "api" or "download"
  std::string method;
  std::string target;  // raw request target
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;  // "" when absent
  bool has_header(std::string_view name) const;
};

class FakeProviders {
 public:
  // fixture: a JSON file; the default is fixture.json beside the program.
  // tls: serve HTTPS with a fresh test CA (ca_pem()).
  static base::Result<std::unique_ptr<FakeProviders>> start(const std::string& fixture = {}, bool tls = false);
  ~FakeProviders();

  uint16_t port() const { return port_; }
  uint16_t download_port() const { return download_port_; }
  std::string url() const;  // "http(s)://127.0.0.1:<port>/"
  const std::string& ca_pem() const { return ca_pem_; }
  // The fixture as loaded (tokens, client IDs and secrets of each provider).
  const base::json::Value& fixture() const { return fixture_; }

  // {"<provider>": {"clientID", "clientSecret", "authURL", "tokenURL",
  // "apiURL", "contentURL"}} for all four, aimed at this fake.
  base::json::Value provider_settings() const;
  // Writes provider_settings() to a file in the fake's temp folder.
  base::Result<std::string> write_provider_settings() const;

  base::Status reset();
  // {"method", "path" (prefix of the raw target), "status", "json" | "body",
  // "headers": [[k, v]...], "stall_ms", "body_prefix", "times", "server",
  // "numbered": in "json", "{n}" is the reply's number (1, 2, ...) and
  // "{api}" the API root url()}.
  base::Status add_fault(const base::json::Value& rule);
  base::Result<std::vector<ProviderRequest>> requests();

 private:
  FakeProviders() = default;
  base::Result<base::json::Value> control(const std::string& method, const std::string& path,
                                          const std::string& body);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  uint16_t port_ = 0, download_port_ = 0;
  bool tls_ = false;
  std::string workdir_;
  std::string ca_pem_;
  base::json::Value fixture_;
};

}  // namespace fakes

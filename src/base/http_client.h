// Outbound HTTP(S) over libcurl: connection reuse per host, replaceable TLS
// roots, proxies from the environment, HTTP/2 where offered, a whole-request
// and a response-header time-out, structured transport errors.
//
// A Client may be used from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace base::http {

struct ClientOptions {
  std::chrono::milliseconds timeout{0};                  // whole request; 0: none
  std::chrono::milliseconds response_header_timeout{0};  // until the reply's header; 0: none
  std::chrono::milliseconds connect_timeout{30000};
  std::string ca_certs_pem;      // trusted roots in place of the system's when not empty
  bool proxy_from_environment = true;
  bool http2 = true;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  Context context = Context::background();
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Why a request failed before a reply arrived.
enum class TransportFailure { kOther, kTimeout, kCancelled, kDns, kRefused, kNoRoute, kTls };

struct TransportErrorDetail : ErrorDetail {
  TransportFailure kind = TransportFailure::kOther;
  int curl_code = 0;
  long x509_verify_result = 0;   // OpenSSL verify result when kind is kTls
  std::string peer_leaf_der;     // the peer's leaf certificate, when known
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole reply body (up to body_limit bytes).
  Result<ClientResponse> send(const ClientRequest& request, size_t body_limit = SIZE_MAX);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http

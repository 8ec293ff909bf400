// Outbound HTTP(S) over libcurl: connection reuse per host, replaceable TLS
// roots, proxies from the environment, HTTP/2 where offered, a whole-request
// and a response-header time-out, cancellation through the request's
// context, an optional cookie jar, streamed bodies both ways, structured
// transport errors.
//
// A Client may be used from several threads at once; connections, TLS
// sessions, DNS answers and the cookie jar are shared by its requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace base::http {

// Called with every address a request is about to connect to (after name
// resolution, proxies included); an error refuses the connection and
// becomes the request's error.
using DialGuard = std::function<Status(const std::string& ip, uint16_t port)>;

struct ClientOptions {
  std::chrono::milliseconds timeout{0};                  // whole request; 0: none
  std::chrono::milliseconds response_header_timeout{0};  // from request written to reply header; 0: none
  // Name resolution and TCP set-up, and the TLS handshake too unless
  // tls_handshake_timeout counts it apart.
  std::chrono::milliseconds connect_timeout{30000};
  // The TLS handshake of a new connection, counted from its start; 0: it
  // shares connect_timeout.
  std::chrono::milliseconds tls_handshake_timeout{0};
  // A reply body that brings no byte for this long fails as a time-out;
  // 0: none.
  std::chrono::milliseconds stall_timeout{0};
  std::string ca_certs_pem;      // trusted roots in place of the system's when not empty
  bool proxy_from_environment = true;
  // Proxy for every request in place of the environment's ("http://host:port").
  std::string proxy;
  bool http2 = true;
  // Keep cookies that replies set and send them back (RFC 6265 matching,
  // public suffixes refused).
  bool cookie_jar = false;
  DialGuard dial_guard;
  // Idle connections (and request handles) kept for reuse across all of
  // the client's requests; at least as many as requests run at once.
  size_t connection_cache = 32;
  // Idle connections kept per host (scheme, host and port): a request that
  // starts while this many of the host's requests run already closes its
  // connection when it ends. 0: no cap but connection_cache.
  size_t idle_per_host = 0;
};

// The failure of a buffered reply past its body limit.
inline constexpr std::string_view kResponseBodyTooLarge = "http: response body too large";

// A request body streamed in pieces, of a length known in advance, that can
// start over from its first byte (the transport may have to send it again).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual uint64_t size() const = 0;
  // Copies up to n bytes; 0 at the end.
  virtual Result<size_t> read(char* out, size_t n) = 0;
  virtual Status rewind() = 0;
};

// Pieces sent one after another without copying them; the pieces must stay
// alive until the request ends.
std::shared_ptr<BodySource> pieces_body(std::vector<std::string_view> pieces);

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;  // empty when the request streamed it to on_body
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;                    // used when source is null
  std::shared_ptr<BodySource> source;  // streamed body of exact length
  // Cookies for this request. A jar cookie of the same name is not sent
  // beside it: the request's own value wins.
  std::vector<std::pair<std::string, std::string>> cookies;
  Context context = Context::background();
  // Whole-request limit for this request in place of the client's (0: none).
  std::optional<std::chrono::milliseconds> timeout;
  // When set, called once with status and headers before any body byte;
  // an error aborts the request and becomes its error.
  std::function<Status(const ClientResponse& head)> on_head;
  // When set, the reply body goes here piece by piece instead of into
  // ClientResponse::body; an error aborts the request.
  std::function<Status(std::string_view piece)> on_body;
};

// Why a request failed before a whole reply arrived.
enum class TransportFailure { kOther, kTimeout, kCancelled, kDns, kRefused, kNoRoute, kTls, kBlocked };

struct TransportErrorDetail : ErrorDetail {
  TransportFailure kind = TransportFailure::kOther;
  int curl_code = 0;
  long x509_verify_result = 0;   // OpenSSL verify result when kind is kTls
  std::string peer_leaf_der;     // the peer's leaf certificate, when known
};

// Proxy to use for url according to the environment (https_proxy,
// http_proxy, all_proxy and no_proxy in either case); "" for none.
// Loopback hosts and "localhost" never use one.
std::string proxy_for_url(const std::string& url);

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole reply (up to body_limit bytes of
  // body when buffered). Fails only when no whole reply arrived; any status
  // is a reply.
  Result<ClientResponse> send(const ClientRequest& request, size_t body_limit = SIZE_MAX);

  const ClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http

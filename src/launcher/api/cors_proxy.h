// The CORS proxy behind /zorurud/cors-proxy: the launcher page reads other
// sites' documents through it. It reaches only public addresses (and the
// deployments' update-repository hosts, which may be private), checked
// before the request and again at every connection attempt; it forwards a
// short list of request headers and returns a short list of reply headers.
//
// Threading: a proxyDialer belongs to one proxied request; the transport
// may consult it from its own threads, so `proxies` is guarded by `mutex`.
#pragma once

#include <array>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/mutex.h"

namespace launcher::api {

inline constexpr std::array<std::string_view, 6> proxiedRequestHeaders = {
    "Accept", "Accept-Language", "Content-Type", "If-None-Match", "If-Modified-Since", "Range"};
inline constexpr std::array<std::string_view, 7> proxiedResponseHeaders = {
    "Content-Type", "Content-Length", "Content-Range", "Accept-Ranges", "Cache-Control", "ETag", "Last-Modified"};

// For each name in order that src has values under, replaces dst's entry
// with all of them; names src lacks are left alone. src may be null.
void copyAllowedHeaders(base::http::Headers& dst, const base::http::Headers* src,
                        std::span<const std::string_view> names);

// Whether an IP address literal may be connected to. IPv6 forms that embed
// an IPv4 address (mapped, compatible, NAT64 64:ff9b::/96) are judged by it;
// a text that is no IP address is refused.
using addressRule = std::function<bool(const std::string& ip)>;
// Refuses loopback, private (100.64.0.0/10 included), link-local, multicast
// and 0.0.0.0/8 addresses.
bool publicIP(const std::string& ip);
// As publicIP, but private addresses pass.
bool repositoryIP(const std::string& ip);

// The explicit port of a proxy URL, else "443" for https, else "80".
std::string portFor(const base::http::Url& proxy);

// The address checks of one proxied request.
class proxyDialer {
 public:
  mutable base::Mutex mutex;
  std::set<std::string> proxies GUARDED_BY(mutex);  // "host:port" of environment proxies
  std::set<std::string> repositories;               // lower-case update-repository hosts; fixed after creation
  addressRule permitted = publicIP;
  addressRule permittedRepository = repositoryIP;

  // Parses address and runs allowURL; the parse failure is the refusal.
  base::Status allow(std::string_view address);
  // No error when the proxy may fetch u; registers u's environment proxy.
  base::Status allowURL(const base::http::Url& u);
  // No error when every address host resolves to passes host's rule.
  base::Status checkHost(const std::string& host) const;
  // The check made just before each connection attempt to an address of host.
  base::http::DialGuard checkConn(const std::string& host) const;
  // The check for connections to address ("host:port"): none (an empty
  // guard) for a registered proxy, else checkConn of its host.
  base::Result<base::http::DialGuard> dialContext(const std::string& address) const;
};

// The client of one proxied request: proxies from the environment, every
// connection through dialGuard, 30 s to connect and 10 s more for a TLS
// handshake, HTTP/2 attempted, 30 s for the whole exchange.
base::http::ClientOptions proxyClientOptions(base::http::DialGuard dialGuard);

// One lower-case phrase saying why no reply came.
std::string describeUpstreamFailure(const base::Error& err);

// The proxied exchange for the request's "url" once the dialer is made:
// refusal (403), fetch, and the answer (502 when no reply came).
void proxyThrough(proxyDialer& dialer, base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace launcher::api

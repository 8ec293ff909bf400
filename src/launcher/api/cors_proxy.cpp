#include "launcher/api/cors_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "launcher/catalogue/reachability.h"
#include "launcher/routing/reply.h"

namespace launcher::api {

using base::Error;
using base::Status;
using base::http::ClientRequest;
using base::http::ClientResponse;
using base::http::DialGuard;
using base::http::Url;
using catalogue::certificateDate;
using catalogue::classifyUpstreamFailure;
using catalogue::expiredOn;
using catalogue::redirectRules;
using catalogue::sendFollowingRedirects;
using routing::answerBodyTooLarge;
using routing::httpErr;

namespace {

constexpr auto kProxyTimeout = std::chrono::seconds(30);

struct ipBytes {
  bool v4 = false;
  unsigned char b[16] = {};  // the four IPv4 bytes first when v4
};

bool parseIP(std::string text, ipBytes& out) {
  if (auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    out.v4 = true;
    std::memcpy(out.b, &a4, 4);
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
  // Forms that carry an IPv4 address are judged by it: IPv4-mapped,
  // IPv4-compatible (which takes in :: and ::1, judged as 0.0.0.0 and
  // 0.0.0.1) and the NAT64 prefix 64:ff9b::/96.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr unsigned char kCompatible[12] = {};
  static constexpr unsigned char kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(a6.s6_addr, kMapped, 12) == 0 || std::memcmp(a6.s6_addr, kCompatible, 12) == 0 ||
      std::memcmp(a6.s6_addr, kNat64, 12) == 0) {
    out.v4 = true;
    std::memcpy(out.b, a6.s6_addr + 12, 4);
  } else {
    std::memcpy(out.b, a6.s6_addr, 16);
  }
  return true;
}

// Private networks, and the carrier-grade NAT range 100.64.0.0/10.
bool isPrivate(const ipBytes& a) {
  if (a.v4)
    return a.b[0] == 10 || (a.b[0] == 172 && (a.b[1] & 0xf0) == 16) || (a.b[0] == 192 && a.b[1] == 168) ||
           (a.b[0] == 100 && (a.b[1] & 0xc0) == 64);
  return (a.b[0] & 0xfe) == 0xfc;
}

// Loopback, link-local unicast, every multicast (link- and interface-local
// included) and "this network" 0.0.0.0/8 with the unspecified address:
// never reachable through the proxy.
bool isNeverPublic(const ipBytes& a) {
  if (a.v4) return a.b[0] == 0 || a.b[0] == 127 || (a.b[0] == 169 && a.b[1] == 254) || (a.b[0] >= 224 && a.b[0] <= 239);
  bool zeroes = std::all_of(a.b, a.b + 15, [](unsigned char c) { return c == 0; });
  bool loopback = zeroes && a.b[15] == 1;
  bool unspecified = zeroes && a.b[15] == 0;
  bool linkLocal = a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80;
  bool multicast = a.b[0] == 0xff;
  return loopback || unspecified || linkLocal || multicast;
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// The "host:port" under which a proxy URL is registered.
std::string proxyAddress(const Url& proxy) { return joinHostPort(base::to_lower(proxy.host), portFor(proxy)); }

std::string resolverError(const std::string& host, int code) {
  if (code == EAI_NONAME || code == EAI_NODATA) return "lookup " + host + ": no such host";
  if (code == EAI_SYSTEM) return "lookup " + host + ": " + std::strerror(errno);
  return "lookup " + host + ": " + gai_strerror(code);
}

base::Result<std::vector<std::string>> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) return base::fail(resolverError(host, rc));
  std::vector<std::string> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    else if (a->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeaddrinfo(found);
  return out;
}

// An incoming request body streamed on to the target. It cannot be read
// twice, so a transport that must start over fails.
class incomingBody : public base::http::BodySource {
 public:
  incomingBody(std::shared_ptr<base::http::BodyReader> body, uint64_t size) : body_(std::move(body)), size_(size) {}
  uint64_t size() const override { return size_; }
  base::Result<size_t> read(char* out, size_t n) override {
    if (done_ >= size_) return 0;
    TRY_ASSIGN(size_t got, body_->read(out, static_cast<size_t>(std::min<uint64_t>(n, size_ - done_))));
    if (got == 0) return base::fail("unexpected EOF");
    done_ += got;
    return got;
  }
  Status rewind() override {
    if (done_ == 0) return {};
    return base::fail("http: the request body cannot be sent again");
  }

 private:
  std::shared_ptr<base::http::BodyReader> body_;
  uint64_t size_;
  uint64_t done_ = 0;
};

// The check for the connections of the request being sent; replaced before
// each request of the exchange (redirects may change host and proxy).
struct hopGuard {
  std::mutex mu;
  DialGuard guard;
};

DialGuard guardFor(const proxyDialer& dialer, const Url& u) {
  std::string address;
  if (std::string proxy = base::http::proxy_for_url(u.str()); !proxy.empty())
    if (auto pu = base::http::parse_url(proxy); pu && !pu->host.empty()) address = proxyAddress(*pu);
  if (address.empty())
    address = joinHostPort(base::to_lower(u.host), !u.port.empty() ? u.port : (u.scheme == "https" ? "443" : "80"));
  auto guard = dialer.dialContext(address);
  if (!guard) return [e = guard.error()](const std::string&, uint16_t) -> Status { return base::fail(e); };
  return *guard;
}

}  // namespace

void copyAllowedHeaders(base::http::Headers& dst, const base::http::Headers* src,
                        std::span<const std::string_view> names) {
  if (!src) return;
  for (std::string_view name : names) {
    auto values = src->values(name);
    if (values.empty()) continue;
    dst.set(name, values[0]);
    for (size_t i = 1; i < values.size(); ++i) dst.add(name, values[i]);
  }
}

bool publicIP(const std::string& ip) {
  ipBytes a;
  return parseIP(ip, a) && !isNeverPublic(a) && !isPrivate(a);
}

bool repositoryIP(const std::string& ip) {
  ipBytes a;
  return parseIP(ip, a) && !isNeverPublic(a);
}

std::string portFor(const Url& proxy) {
  if (!proxy.port.empty()) return proxy.port;
  return base::iequals(proxy.scheme, "https") ? "443" : "80";
}

Status proxyDialer::allow(std::string_view address) {
  TRY_ASSIGN(Url u, base::http::parse_url(address));
  return allowURL(u);
}

Status proxyDialer::allowURL(const Url& u) {
  std::string scheme = base::to_lower(u.scheme);
  if (scheme != "http" && scheme != "https") return base::fail("only http and https addresses can be proxied");
  std::string host = base::to_lower(u.host);
  if (host.empty()) return base::fail("the address has no host");
  TRY(checkHost(host));
  if (std::string proxy = base::http::proxy_for_url(u.str()); !proxy.empty()) {
    if (auto pu = base::http::parse_url(proxy); pu && !pu->host.empty()) {
      base::MutexLock lock(mutex);
      proxies.insert(proxyAddress(*pu));
    }
  }
  return {};
}

Status proxyDialer::checkHost(const std::string& host) const {
  auto addresses = resolve(host);
  if (!addresses) {
    Error cause = addresses.error();
    return base::fail(Error::wrapped_as(fmt::format("{} does not resolve: {}", host, cause.text()), cause));
  }
  if (addresses->empty()) return base::fail(fmt::format("{} does not resolve", host));
  const addressRule& rule = repositories.contains(host) ? permittedRepository : permitted;
  for (const auto& a : *addresses)
    if (!rule(a)) return base::fail(fmt::format("{} resolves to a non-public address ({})", host, a));
  return {};
}

DialGuard proxyDialer::checkConn(const std::string& host) const {
  addressRule rule = repositories.contains(host) ? permittedRepository : permitted;
  return [rule](const std::string& ip, uint16_t port) -> Status {
    if (!rule(ip))
      return base::fail(fmt::format("the proxy refused to connect to {}: non-public address",
                                    joinHostPort(ip, std::to_string(port))));
    return {};
  };
}

base::Result<DialGuard> proxyDialer::dialContext(const std::string& address) const {
  {
    base::MutexLock lock(mutex);
    if (proxies.contains(base::to_lower(address))) return DialGuard{};
  }
  TRY_ASSIGN(auto hostPort, base::http::split_host_port(address));
  return checkConn(base::to_lower(hostPort.first));
}

std::string describeUpstreamFailure(const Error& err) {
  auto f = classifyUpstreamFailure(err);
  const std::string& k = f.Kind;
  if (k == catalogue::upstreamKind::kTimeout) return fmt::format("no reply within {} seconds", kProxyTimeout.count());
  if (k == catalogue::upstreamKind::kCancelled) return "the request was cancelled";
  if (k == catalogue::upstreamKind::kDNS) return "the name does not resolve";
  if (k == catalogue::upstreamKind::kRefused) return "the connection was refused";
  if (k == catalogue::upstreamKind::kNoRoute) return "there is no network route to it";
  if (k == catalogue::upstreamKind::kCertificateExpired)
    return "its TLS certificate expired" + expiredOn(f.Certificate);
  if (k == catalogue::upstreamKind::kCertificateNotYetValid)
    return "its TLS certificate is not valid until " +
           (f.Certificate ? certificateDate(f.Certificate->NotBefore) : std::string("an unknown date")) +
           "; check the date and time of this computer";
  if (k == catalogue::upstreamKind::kCertificateUntrusted) return "its TLS certificate is not trusted on this computer";
  if (k == catalogue::upstreamKind::kCertificateWrongHost) return "its TLS certificate is for another name";
  if (k == catalogue::upstreamKind::kCertificateInvalid)
    return "its TLS certificate was not accepted (" + f.Cause.text() + ")";
  return f.Cause.text();
}

base::http::ClientOptions proxyClientOptions(DialGuard dialGuard) {
  base::http::ClientOptions options;
  options.timeout = kProxyTimeout;
  options.connect_timeout = std::chrono::seconds(30);
  options.tls_handshake_timeout = std::chrono::seconds(10);
  options.proxy_from_environment = true;
  options.http2 = true;
  options.dial_guard = std::move(dialGuard);
  return options;
}

void proxyThrough(proxyDialer& dialer, base::http::ResponseWriter& w, base::http::Request& r) {
  std::string target = r.query_value("url");
  if (auto st = dialer.allow(target); !st) {
    httpErr(w, fmt::format("the proxy refuses this address: {}", st.error().text()), 403);
    return;
  }
  Url url = *base::http::parse_url(target);

  ClientRequest out;
  out.method = r.method;
  out.url = url.str();
  out.context = r.context;
  if (r.body_over_limit()) {
    httpErr(w, std::string(base::http::kBodyTooLarge), 413);
    return;
  }
  if (r.content_length > 0) {
    out.source = std::make_shared<incomingBody>(r.body, static_cast<uint64_t>(r.content_length));
  } else if (r.content_length < 0) {
    // A body of unknown length: the client sends bodies of known length only.
    auto body = r.read_body();
    if (!body && answerBodyTooLarge(w, body.error())) return;
    if (!body) {
      base::log::printf("Failed to create new request to '{}' on behalf of the frontend: {}", target,
                        body.error().text());
      w.write_header(500);
      return;
    }
    out.body = std::move(*body);
  }
  copyAllowedHeaders(out.headers, &r.headers, proxiedRequestHeaders);

  auto hop = std::make_shared<hopGuard>();
  base::http::Client client(proxyClientOptions([hop](const std::string& ip, uint16_t port) -> Status {
    DialGuard guard;
    {
      std::lock_guard lock(hop->mu);
      guard = hop->guard;
    }
    return guard ? guard(ip, port) : Status{};
  }));

  redirectRules rules;
  rules.budget = kProxyTimeout;
  rules.check = [&dialer](const Url& next, size_t via) -> Status {
    if (via >= 5) return base::fail("too many redirects");
    return dialer.allowURL(next);
  };
  rules.beforeSend = [&dialer, hop](const Url& u) {
    DialGuard guard = guardFor(dialer, u);
    std::lock_guard lock(hop->mu);
    hop->guard = std::move(guard);
  };

  bool answered = false;
  out.on_head = [&](const ClientResponse& head) -> Status {
    copyAllowedHeaders(w.headers(), &head.headers, proxiedResponseHeaders);
    w.headers().set("X-Content-Type-Options", "nosniff");
    w.headers().set("Content-Security-Policy", "sandbox");
    w.write_header(head.status);
    answered = true;
    return {};
  };
  out.on_body = [&](std::string_view piece) -> Status { return w.write(piece); };

  auto reply = sendFollowingRedirects(client, std::move(out), rules);
  if (reply) return;
  if (answered) {
    base::log::printf("Failed to forward response for request to '{}' on behalf of the frontend: {}", target,
                      reply.error().text());
    return;
  }
  base::log::printf("Failed to make request to '{}' on behalf of the frontend: {}", target, reply.error().text());
  httpErr(w, fmt::format("Zorurud could not reach {}: {}", url.host_port(), describeUpstreamFailure(reply.error())),
          502);
}

}  // namespace launcher::api

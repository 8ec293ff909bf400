/*
 * Asks a deployment's backend for its info page and turns the outcome into a record a user can
 * read. A probe builds one request, sends it through the redirect loop, and either judges the HTTP
 * status or passes the failure to the classifier, whose kind, certificate and cause then select
 * the title and message. Failures travel as wrapped errors with typed details attached, so the
 * classifier works from those details and from error codes, not from message texts. The functions
 * keep no shared mutable state: whatever an exchange needs lives in locals of the call.
 */
#include "launcher/catalogue/reachability.h"

#include <arpa/inet.h>

#include <memory>

#include "base/crypto_tls.h"
#include "base/crypto_x509.h"
#include "base/json.h"
#include "base/text.h"
#include "launcher/routing/reply.h"

namespace launcher::catalogue {

using base::Error;
using base::Status;
using base::http::Client;
using base::http::ClientRequest;
using base::http::ClientResponse;
using base::http::TransportErrorDetail;
using base::http::TransportFailure;
using base::http::Url;

namespace {

constexpr size_t kProbeBodyLimit = 65536;
constexpr long kCurlPeerFailedVerification = 60;  // CURLE_PEER_FAILED_VERIFICATION
// Both suffixes begin with a space because they are appended directly after the full stop of a
// message.
constexpr std::string_view kAdminSuffix = " Contact your Morvane administrator.";
constexpr std::string_view kNetworkSuffix = " Check your network or VPN.";

// Every error of the chain: the error, what it wraps and its joined parts.
void collect(const Error& e, std::vector<const Error*>& out) {
  // The outer error goes in before what it wraps, so the first match in a search of the list is
  // the outermost one. The pointers refer into the error passed in, which must outlive the list.
  out.push_back(&e);
  if (e.cause()) collect(*e.cause(), out);
  for (const auto& p : e.parts()) collect(p, out);
}

// Whether the leaf is for another host than the URL of the failed request.
// Without a URL or certificate to compare, the transport's word stands.
bool namesAnotherHost(const std::vector<const Error*>& chain, const std::string& der) {
  std::string host;
  // The search stops at the outermost request error even when its URL does not parse. The host
  // then stays empty and the function answers true.
  for (const Error* e : chain)
    if (const auto* r = e->own<requestErrorDetail>()) {
      if (auto u = base::http::parse_url(r->URL)) host = u->host;
      break;
    }
  if (host.empty() || der.empty()) return true;
  auto cert = base::crypto::Certificate::from_der(der, base::crypto::Certificate::Trailing::kIgnore);
  if (!cert) return true;
  // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes are not
  // used: the calls just tell an address literal from a name, since certificates list the two
  // separately and each needs its own match.
  unsigned char ip[16];
  bool literal = inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1;
  if (literal) return !cert->matches_ip(host);
  return !cert->matches_host(host);
}

std::string statusLine(int status) { return fmt::format("HTTP {} {}", status, base::http::status_text(status)); }

// Other 3xx replies, such as 300 or 304, are not followed and reach the caller as the final reply.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "GET" -> "Get", as request errors name their operation.
std::string opName(std::string_view method) {
  std::string op = base::to_lower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// Removes "." and ".." segments; the result starts with "/".
std::string removeDotSegments(const std::string& full) {
  // An empty path stays empty and does not become "/".
  if (full.empty()) return "";
  std::vector<std::string> out;
  auto segments = base::split(full, '/');
  bool trailing = false;
  // For "/a/b/../c/." the ".." takes "b" off the list, "c" is added, and the closing "." sets
  // trailing, which gives "/a/c/". A ".." with nothing left to remove is dropped, so "/../x"
  // becomes "/x".
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& s = segments[i];
    bool last = i + 1 == segments.size();
    if (s == ".") {
      trailing = last;
      continue;
    }
    if (s == "..") {
      if (!out.empty()) out.pop_back();
      trailing = last;
      continue;
    }
    if (i == 0 && s.empty()) continue;  // the leading "/"
    out.push_back(s);
    trailing = false;
  }
  std::string path;
  for (const auto& s : out) path += "/" + s;
  if (trailing || path.empty()) path += "/";
  return path;
}

// The detail is what makes classifyUpstreamFailure report a timeout; the text alone would end up
// as the "other" kind.
Error timeoutError(std::string text) {
  auto d = std::make_shared<TransportErrorDetail>();
  d->kind = TransportFailure::kTimeout;
  return Error(std::move(text)).with_detail(std::move(d));
}

}  // namespace

// Bytes after the certificate are ignored. The fields are copied out, so the result does not
// depend on the parsed certificate.
base::Result<PeerCertificate> readPeerCertificate(std::string_view der) {
  auto cert = base::crypto::Certificate::from_der(der, base::crypto::Certificate::Trailing::kIgnore);
  if (!cert) return base::fail("x509: malformed certificate");
  PeerCertificate out;
  out.NotBefore = cert->not_before();
  out.NotAfter = cert->not_after();
  out.DNSNames = cert->dns_names();
  out.CommonName = cert->common_name();
  return out;
}

upstreamFailure classifyUpstreamFailure(const Error& err) {
  std::vector<const Error*> chain;
  collect(err, chain);
  // Deadline and cancellation codes are looked for in the whole chain before any transport detail,
  // because a request stopped that way may also carry a transport failure. When both codes are
  // present, the deadline wins.
  for (const Error* e : chain)
    if (e->code() == base::kDeadlineExceededCode) return {std::string(upstreamKind::kTimeout), std::nullopt, err};
  for (const Error* e : chain) {
    const auto* d = e->own<TransportErrorDetail>();
    if (e->code() == base::kCanceledCode || (d && d->kind == TransportFailure::kCancelled))
      return {std::string(upstreamKind::kCancelled), std::nullopt, err};
  }
  const TransportErrorDetail* d = err.find<TransportErrorDetail>();
  if (d) {
    switch (d->kind) {
      case TransportFailure::kDns:
        return {std::string(upstreamKind::kDNS), std::nullopt, err};
      case TransportFailure::kRefused:
        return {std::string(upstreamKind::kRefused), std::nullopt, err};
      case TransportFailure::kNoRoute:
        return {std::string(upstreamKind::kNoRoute), std::nullopt, err};
      default:
        break;
    }
    if (d->kind == TransportFailure::kTls) {
      // The error that carries the detail is the verification error itself.
      const Error* tls = &err;
      // Certificate failures return this inner error as their cause, so the message quotes the
      // verification text without the request's method and URL in front of it.
      for (const Error* e : chain)
        if (e->own<TransportErrorDetail>() == d) tls = e;
      std::optional<PeerCertificate> cert;
      // A leaf that is absent or does not parse leaves cert empty. The kind is still decided, and
      // the messages have wording for a missing certificate.
      if (!d->peer_leaf_der.empty())
        if (auto c = readPeerCertificate(d->peer_leaf_der)) cert = std::move(*c);
      using base::crypto::VerifyVerdict;
      VerifyVerdict r = base::crypto::classify_verify_result(d->x509_verify_result);
      if (r == VerifyVerdict::kExpired) {
        // One verdict covers both ends of the validity period, so the start date separates them: a
        // NotBefore of tomorrow means not yet valid. Without a readable certificate the failure
        // counts as expired.
        bool early = cert && cert->NotBefore > std::chrono::system_clock::now();
        return {std::string(early ? upstreamKind::kCertificateNotYetValid : upstreamKind::kCertificateExpired), cert,
                *tls};
      }
      if (r == VerifyVerdict::kUntrusted) return {std::string(upstreamKind::kCertificateUntrusted), cert, *tls};
      // libcurl reports "unspecified" when its handshake stopped before the
      // chain's verdict was recorded: no verification error as such.
      bool noVerdict = r == VerifyVerdict::kOk || r == VerifyVerdict::kUnspecified;
      // With no verdict against the chain, libcurl's own host-name check is
      // what refused the peer.
      if (r == VerifyVerdict::kHostMismatch ||
          (noVerdict && d->curl_code == kCurlPeerFailedVerification && namesAnotherHost(chain, d->peer_leaf_der)))
        return {std::string(upstreamKind::kCertificateWrongHost), cert, *tls};
      // The order matters from here on: a real verdict that matched no earlier case is reported as
      // invalid, so just the failures without a verdict go further. Those with another curl code
      // than 60 leave this block and end as the "other" kind.
      if (!noVerdict) return {std::string(upstreamKind::kCertificateInvalid), cert, *tls};
      // The transport refused the peer's certificate without a verdict to
      // name: refused all the same, with no certificate to show.
      if (d->curl_code == kCurlPeerFailedVerification)
        return {std::string(upstreamKind::kCertificateInvalid), std::nullopt, *tls};
    }
    if (d->kind == TransportFailure::kTimeout) return {std::string(upstreamKind::kTimeout), std::nullopt, err};
  }
  // Returns what the outermost request error wraps, because the message already names the host and
  // would otherwise repeat the method and URL.
  for (const Error* e : chain)
    if (e->own<requestErrorDetail>() && e->cause())
      return {std::string(upstreamKind::kOther), std::nullopt, *e->cause()};
  return {std::string(upstreamKind::kOther), std::nullopt, err};
}

std::string certificateDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  // localtime_r fills the caller's own struct, where localtime would use a buffer shared between
  // threads. Months count from 0 and years from 1900, so day 7, month 2 and year 127 give "7 March
  // 2027".
  localtime_r(&secs, &local);
  return fmt::format("{} {} {}", local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900);
}

std::string expiredOn(const std::optional<PeerCertificate>& cert) {
  // A certificate whose end date has not passed gives no date, so the message cannot say that
  // something expired on a day still to come.
  if (!cert || cert->NotAfter >= std::chrono::system_clock::now()) return "";
  return " on " + certificateDate(cert->NotAfter);
}

// Network is set for the timeout, DNS and no-route kinds, the same ones whose message ends with
// the network hint. The cause's text appears just in the invalid and "other" messages; the
// remaining kinds have fixed wording.
backendReachability unreachableBecause(std::string_view k, const std::optional<PeerCertificate>& cert,
                                       const Error& cause, const std::string& host) {
  backendReachability r;
  r.Code = std::string(k);
  if (k == upstreamKind::kTimeout) {
    r.Network = true;
    r.Title = "No reply";
    r.Message = fmt::format("No reply from {} before the check timed out.", host) + std::string(kNetworkSuffix);
  } else if (k == upstreamKind::kCancelled) {
    r.Title = "Check cancelled";
    r.Message = fmt::format("The check of {} was cancelled.", host);
  } else if (k == upstreamKind::kDNS) {
    r.Network = true;
    r.Title = "Server not found";
    r.Message = fmt::format("{} not found.", host) + std::string(kNetworkSuffix);
  } else if (k == upstreamKind::kRefused) {
    r.Title = "Zorurudion refused";
    r.Message = fmt::format("{} refused the connection: the Morvane server may be down. Try again later.", host);
  } else if (k == upstreamKind::kNoRoute) {
    r.Network = true;
    r.Title = "No route to server";
    r.Message = fmt::format("No route to {}.", host) + std::string(kNetworkSuffix);
  } else if (k == upstreamKind::kCertificateExpired) {
    r.Title = "Certificate expired";
    r.Message =
        fmt::format("The security certificate of {} expired{}.", host, expiredOn(cert)) + std::string(kAdminSuffix);
  } else if (k == upstreamKind::kCertificateNotYetValid) {
    r.Title = "Check the date";
    r.Message = fmt::format(
        "The security certificate of {} is not valid until {}. Check that the date and time of this computer are "
        "right.",
        host, cert ? certificateDate(cert->NotBefore) : std::string("an unknown date"));
  } else if (k == upstreamKind::kCertificateUntrusted) {
    r.Title = "Certificate not trusted";
    r.Message =
        fmt::format("This computer does not trust the security certificate of {}.", host) + std::string(kAdminSuffix);
  } else if (k == upstreamKind::kCertificateWrongHost) {
    // The first DNS name is preferred, then the common name. With neither, or without a
    // certificate, the sentence still reads properly with "another name".
    std::string name = "another name";
    if (cert && !cert->DNSNames.empty())
      name = cert->DNSNames.front();
    else if (cert && !cert->CommonName.empty())
      name = cert->CommonName;
    r.Title = "Certificate mismatch";
    r.Message = fmt::format("The security certificate of {} is for {}.", host, name) + std::string(kAdminSuffix);
  } else if (k == upstreamKind::kCertificateInvalid) {
    r.Title = "Certificate refused";
    r.Message =
        fmt::format("The security certificate of {} was refused ({}).", host, cause.text()) + std::string(kAdminSuffix);
  } else {
    // A kind that matched none of the branches is replaced here, so Code stays within the listed
    // kinds.
    r.Code = std::string(upstreamKind::kOther);
    r.Title = "Zorurudion failed";
    r.Message = fmt::format("{} could not be reached ({}).", host, cause.text());
  }
  return r;
}

// Falling back to the text itself gives messages something to name even when the address is
// malformed.
std::string hostOf(std::string_view address) {
  auto u = base::http::parse_url(address);
  if (u && !u->host.empty()) return u->host_port();
  return std::string(address);
}

bool IsHTTPURL(std::string_view text) {
  auto u = base::http::parse_url(text);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

Error requestError(std::string_view method, const std::string& url, Error cause) {
  auto d = std::make_shared<requestErrorDetail>();
  d->Op = opName(method);
  d->URL = url;
  // The text has to be built before the next statement moves cause away.
  std::string text = d->Op + " " + base::quote(url) + ": " + cause.text();
  return Error::wrapped_as(std::move(text), std::move(cause)).with_detail(std::move(d));
}

base::Result<Url> resolveReference(const Url& base, std::string_view reference) {
  TRY_ASSIGN(Url ref, base::http::parse_url(reference));
  Url out;
  // A reference with its own scheme replaces the base entirely. An opaque one has no path
  // hierarchy, so its dot segments are left alone.
  if (!ref.scheme.empty()) {
    out = ref;
    if (!out.opaque) out.raw_path = removeDotSegments(out.raw_path);
  } else if (reference.starts_with("//")) {
    out = ref;
    out.scheme = base.scheme;
    out.raw_path = removeDotSegments(out.raw_path);
  } else {
    out.scheme = base.scheme;
    out.userinfo = base.userinfo;
    out.host = base.host;
    out.port = base.port;
    // A reference such as "?page=2" keeps the base path and brings its own query; one that is just
    // a fragment keeps both path and query.
    if (ref.raw_path.empty()) {
      out.raw_path = base.raw_path;
      out.raw_query = ref.raw_query.empty() ? base.raw_query : ref.raw_query;
    } else {
      std::string full = ref.raw_path;
      if (!full.starts_with('/')) {
        // The base path is cut after its last slash: "/a/b" with the reference "c" gives "/a/" and
        // then "/a/c". Without a slash, rfind returns npos, adding 1 wraps to 0, and the empty
        // directory becomes "/".
        std::string dir = base.raw_path.substr(0, base.raw_path.rfind('/') + 1);
        if (dir.empty()) dir = "/";
        full = dir + full;
      }
      out.raw_path = removeDotSegments(full);
      out.raw_query = ref.raw_query;
    }
  }
  out.fragment.clear();
  if (!out.opaque) {
    // The decoded path is derived again from the final raw path, since merging and dot removal may
    // have changed it. A bad escape fails the whole resolution.
    TRY_ASSIGN(out.path, base::http::unescape(out.raw_path, false));
  }
  return out;
}

Status stopAfterTenRedirects(const Url&, size_t via) {
  // The count includes the request just answered, so it is 1 at the first redirect. The tenth
  // request may still be sent, but a redirect in its reply is refused.
  if (via >= 10) return base::fail("stopped after 10 redirects");
  return {};
}

base::Result<ClientResponse> sendFollowingRedirects(Client& client, ClientRequest request, const redirectRules& rules,
                                                    size_t body_limit) {
  // Kept apart because a redirect may change request.method to GET, while errors go on naming the
  // method the caller asked for.
  const std::string firstMethod = request.method;
  auto budget = rules.budget.count() > 0 ? rules.budget : client.options().timeout;
  auto started = std::chrono::steady_clock::now();
  // The caller's handlers are taken out of the request so that the copies made for each hop do not
  // carry them. The wrappers below pass data on once a reply is known to be final.
  auto callerHead = std::move(request.on_head);
  auto callerBody = std::move(request.on_body);

  auto parsed = base::http::parse_url(request.url);
  if (!parsed) return base::fail(requestError(firstMethod, request.url, parsed.error()));
  Url current = *parsed;
  size_t via = 0;
  while (true) {
    std::string url = current.str();
    // Checked on each round, so a redirect to another scheme or to an address without a host also
    // ends here as a request error.
    if (current.scheme != "http" && current.scheme != "https")
      return base::fail(
          requestError(firstMethod, url, Error("unsupported protocol scheme " + base::quote(current.scheme))));
    if (current.host.empty()) return base::fail(requestError(firstMethod, url, Error("http: no Host in request URL")));
    if (rules.beforeSend) rules.beforeSend(current);

    ClientRequest hop = request;
    hop.url = url;
    if (budget.count() > 0) {
      // Each hop gets what the earlier ones left over: with a budget of 30000 ms and 12000 ms
      // spent, this one may take 18000 ms. A used-up budget fails as a timeout without sending.
      auto left =
          budget - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (left.count() <= 0)
        return base::fail(
            requestError(firstMethod, url, timeoutError("Client.Timeout exceeded while awaiting headers")));
      hop.timeout = left;
    }
    // Evaluated per hop, because an earlier 301, 302 or 303 may have removed the body, after which
    // a 307 can be followed even when the body is not replayable.
    bool hasBody = hop.source != nullptr || !hop.body.empty();
    bool follow = false;
    int redirectStatus = 0;
    std::string location;
    hop.on_head = [&](const ClientResponse& head) -> Status {
      std::string loc = head.headers.get("Location");
      bool keepsBody = head.status == 307 || head.status == 308;
      // The decision is made on the headers, before the body arrives. A redirect status without a
      // Location, or a 307 or 308 whose body cannot be sent again, counts as the final reply.
      if (isRedirect(head.status) && !loc.empty() && !(keepsBody && hasBody && !rules.bodyReplayable)) {
        follow = true;
        redirectStatus = head.status;
        location = std::move(loc);
        return base::fail("redirect followed");  // the redirect's own body is not wanted
      }
      return callerHead ? callerHead(head) : Status{};
    };
    if (callerBody) hop.on_body = [&](std::string_view piece) { return callerBody(piece); };

    auto reply = client.send(hop, body_limit);
    ++via;
    // follow must be tested before reply: on_head returns an error on purpose to stop a redirect,
    // and that would otherwise look like a transport failure. An error from the caller's own
    // handlers does come back here as a request error.
    if (!follow) {
      if (!reply) return base::fail(requestError(firstMethod, url, reply.error()));
      return reply;
    }
    // Relative locations resolve against the URL that sent them, not the first URL of the
    // exchange.
    auto target = resolveReference(current, location);
    if (!target)
      return base::fail(requestError(
          firstMethod, url,
          Error(fmt::format("failed to parse Location header {}: {}", base::quote(location), target.error().text()))));
    // A refusal is reported against the target, which was never requested, not against the URL
    // that redirected to it.
    if (rules.check)
      if (auto st = rules.check(*target, via); !st)
        return base::fail(requestError(firstMethod, target->str(), st.error()));
    if (redirectStatus != 307 && redirectStatus != 308) {
      // A HEAD stays a HEAD. The body and its source are cleared whatever the method was, so the
      // next hop has nothing to send.
      if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
      request.body.clear();
      request.source.reset();
    }
    current = std::move(*target);
  }
}

backendReachability probeBackend(const base::Context& ctx, Client& client, const std::string& baseURL) {
  std::string host = hostOf(baseURL);
  std::string address = baseURL + "/info";
  // Parsed here just to give a malformed address its own code; the redirect loop would report it
  // as a general failure.
  if (auto parsed = base::http::parse_url(address); !parsed) {
    backendReachability r;
    r.Code = "bad-address";
    r.Title = "Bad address";
    r.Message = fmt::format("The deployment's server address {} is not valid ({}).", base::quote(baseURL),
                            parsed.error().text()) +
                std::string(kAdminSuffix);
    return r;
  }
  ClientRequest req;
  req.method = "GET";
  req.url = address;
  req.context = ctx;
  int status = 0;
  size_t seen = 0;
  req.on_head = [&](const ClientResponse& head) -> Status {
    // Recorded as soon as the final headers arrive, so a body that breaks off or is cut short
    // later still counts as an answer.
    status = head.status;
    return {};
  };
  // What the backend sends is only drained, and never more than 64 KiB of it.
  req.on_body = [&](std::string_view piece) -> Status {
    seen += piece.size();
    // Returning an error is how the transfer is stopped. With pieces of 16384 bytes, the fourth
    // brings the total to 65536 and ends it.
    if (seen >= kProbeBodyLimit) return base::fail("enough of the reply was read");
    return {};
  };
  redirectRules rules;
  rules.bodyReplayable = true;
  rules.check = stopAfterTenRedirects;
  auto reply = sendFollowingRedirects(client, std::move(req), rules);
  if (reply && status == 0) status = reply->status;
  // A zero status means that no final reply began. Too many redirects also lands here and becomes
  // the "other" kind, with "stopped after 10 redirects" as its cause.
  if (!reply && status == 0) {
    const Error& err = reply.error();
    std::string failedHost = host;
    // After a redirect, the host that failed may differ from the deployment's own, and the message
    // should name the one that did.
    if (const auto* d = err.own<requestErrorDetail>()) failedHost = hostOf(d->URL);
    auto f = classifyUpstreamFailure(err);
    return unreachableBecause(f.Kind, f.Certificate, f.Cause, failedHost);
  }
  backendReachability r;
  if (status >= 200 && status <= 299) {
    r.Reachable = true;
  } else if (status < 500) {
    r.Code = "http-status";
    r.Title = "Unexpected reply";
    r.Message = fmt::format("{} answered with {} instead of its server information.", host, statusLine(status)) +
                std::string(kAdminSuffix);
  } else {
    r.Code = "server-error";
    r.Title = "Server error";
    r.Message =
        fmt::format("{} answered with {}: the Morvane server may be down or under maintenance. Try again later.", host,
                    statusLine(status));
  }
  return r;
}

}  // namespace launcher::catalogue

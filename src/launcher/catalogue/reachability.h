// Whether a deployment's backend answers, and the classification of
// transport failures shared by the reachability check, the launch and the
// CORS proxy. Also the redirect-following exchange both outbound callers
// use: the HTTP client itself never follows redirects.
//
// Threading: every function here is safe to call from several request
// threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/json_record.h"

namespace launcher::catalogue {

class metaCache;

// The reply of GET /zorurud/deployments/reachability. A reachable backend
// encodes as exactly {"reachable":true}.
struct backendReachability {
  bool Reachable = false;
  bool Network = false;  // the cause lies in the user's network
  std::string Code;
  std::string Title;
  std::string Message;
};
ZR_JSON_FIELDS(backendReachability, ZR_FIELD(Reachable, "reachable"),
               ZR_FIELD(Network, "network", base::json::kOmitEmpty), ZR_FIELD(Code, "code", base::json::kOmitEmpty),
               ZR_FIELD(Title, "title", base::json::kOmitEmpty), ZR_FIELD(Message, "message", base::json::kOmitEmpty));

// Failure kinds of classifyUpstreamFailure; also the reachability codes.
namespace upstreamKind {
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kDNS = "dns";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kNoRoute = "no-route";
inline constexpr std::string_view kCertificateExpired = "certificate-expired";
inline constexpr std::string_view kCertificateNotYetValid = "certificate-not-yet-valid";
inline constexpr std::string_view kCertificateUntrusted = "certificate-untrusted";
inline constexpr std::string_view kCertificateWrongHost = "certificate-wrong-host";
inline constexpr std::string_view kCertificateInvalid = "certificate-invalid";
inline constexpr std::string_view kOther = "other";
}  // namespace upstreamKind

// The parts of a server certificate the messages need.
struct PeerCertificate {
  std::chrono::system_clock::time_point NotBefore;
  std::chrono::system_clock::time_point NotAfter;
  std::vector<std::string> DNSNames;  // subject alternative names, in order
  std::string CommonName;             // subject CN, "" when absent
};
// Reads a DER certificate; fails when it does not parse.
base::Result<PeerCertificate> readPeerCertificate(std::string_view der);

struct upstreamFailure {
  std::string Kind;
  std::optional<PeerCertificate> Certificate;
  base::Error Cause;
};

// Classifies a transport error (searching everything it wraps).
upstreamFailure classifyUpstreamFailure(const base::Error& err);

// The record for a failure of the given kind at host.
backendReachability unreachableBecause(std::string_view kind, const std::optional<PeerCertificate>& cert,
                                       const base::Error& cause, const std::string& host);

// The host (with its port) of an address that parses as a URL with a host;
// otherwise the text itself.
std::string hostOf(std::string_view address);

// "7 March 2027": the day, the month's English name and the year, in the
// computer's local time zone.
std::string certificateDate(std::chrono::system_clock::time_point t);

// " on " and the expiry date when cert is given and has expired; else "".
std::string expiredOn(const std::optional<PeerCertificate>& cert);

// Requests baseURL + "/info" over client and tells whether a reply came.
// Never reads more than 64 KiB of the reply.
backendReachability probeBackend(const base::Context& ctx, base::http::Client& client, const std::string& baseURL);

// True for a text that parses as a URL with scheme http or https (any case)
// and a non-empty host.
bool IsHTTPURL(std::string_view text);

// ---- Outbound exchanges ----

// A request that got no reply: the operation ("Get", "Post"...), the URL that
// failed (after a redirect, the redirect target) and the cause it wraps.
// Its text is `Get "http://host/path": cause`.
struct requestErrorDetail : base::ErrorDetail {
  std::string Op;
  std::string URL;
};
base::Error requestError(std::string_view method, const std::string& url, base::Error cause);

// The reference resolved against base (RFC 3986), fragment dropped.
base::Result<base::http::Url> resolveReference(const base::http::Url& base, std::string_view reference);

struct redirectRules {
  // Asked before a redirect to target is followed; via is the number of
  // requests made so far. An error ends the exchange with that error.
  std::function<base::Status(const base::http::Url& target, size_t via)> check;
  // Called with each request's URL just before it is sent.
  std::function<void(const base::http::Url& url)> beforeSend;
  // Whether the body can be sent again for a 307 or 308 redirect; when it
  // cannot and is not empty, that reply is the answer.
  bool bodyReplayable = false;
  // For the whole exchange, redirects included; 0: the client's own limit.
  std::chrono::milliseconds budget{0};
};

// The outbound clients' usual redirect bound: the tenth redirect ends the
// exchange with "stopped after 10 redirects".
base::Status stopAfterTenRedirects(const base::http::Url& target, size_t via);

// Sends request, following redirects as browsers' fetch clients do: 301,
// 302 and 303 turn any method but GET and HEAD into GET without a body,
// 307 and 308 keep method and body. The request's on_head and on_body see
// only the final reply. Every failure comes back as a requestError.
base::Result<base::http::ClientResponse> sendFollowingRedirects(base::http::Client& client,
                                                                base::http::ClientRequest request,
                                                                const redirectRules& rules,
                                                                size_t body_limit = SIZE_MAX);

}  // namespace launcher::catalogue

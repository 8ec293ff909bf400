// The session gate: who may use the loopback API.
#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "launcher/api/routes.h"
#include "launcher/mo_launcher.h"
#include "launcher/reply.h"
#include "platform/window/window_context.h"

namespace launcher {
namespace {

// sessionCookie() sets this name and authorised() reads it back, so both must use this constant.
constexpr std::string_view kSessionCookie = "Morvane-Zorurud-Auth";

// Compared with the cleaned path as whole strings, so "/zorurud/apps" is not a page.
constexpr std::string_view kPagePaths[] = {"/", "/index.html", "/zorurud", "/zorurud/index.html"};

// cleaned must come from clean_path; the raw path could spell a page in a form the table does not
// hold. HEAD counts as GET, so both get the same redirect or page.
bool isPageRequest(const base::http::Request& r, const std::string& cleaned) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  return std::find(std::begin(kPagePaths), std::end(kPagePaths), cleaned) != std::end(kPagePaths);
}

void unauthorised(base::http::ResponseWriter& w) {
  w.headers().set("Cache-Control", "no-store");
  base::http::plain_error(w, "Morvane Zorurud: this request does not carry the session key", 401);
}

}  // namespace

bool MorvaneZorurud::secretMatches(std::string_view text) const { return base::secure_equals(text, Secret); }

// The value is Secret itself, so authorised() can compare it without any session table. HttpOnly
// keeps it from page scripts, and SameSite=Strict keeps browsers from attaching it to requests
// started by other sites.
base::http::Cookie MorvaneZorurud::sessionCookie() const {
  base::http::Cookie c;
  c.name = std::string(kSessionCookie);
  c.value = Secret;
  c.path = "/";
  c.http_only = true;
  c.same_site = "Strict";
  return c;
}

// A missing header passes, so clients that send neither Sec-Fetch-Site nor Origin are accepted
// here; callers that need more add it themselves. "none" is what a browser sends when the user
// typed the address or used a bookmark. An Origin that does not parse, or whose host and port
// differ from the request's Host, is refused.
bool sameOriginBrowserRequest(const base::http::Request& r) {
  if (r.headers.has("Sec-Fetch-Site")) {
    std::string site = r.headers.get("Sec-Fetch-Site");
    if (site != "none" && site != "same-origin") return false;
  }
  if (r.headers.has("Origin")) {
    auto origin = base::http::parse_url(r.headers.get("Origin"));
    if (!origin || !base::iequals(origin->host_port(), r.host)) return false;
  }
  return true;
}

// A browser attaches a cookie by itself, so the cookie needs more proof than a secret the caller
// wrote out. A POST with the cookie but no Origin is refused, while a GET without Origin passes.
bool cookieRequestAllowed(const base::http::Request& r) {
  if (!sameOriginBrowserRequest(r)) return false;
  if (r.method != "GET" && r.method != "HEAD" && !r.headers.has("Origin")) return false;
  // For this GET a missing Sec-Fetch-Site is refused too, although sameOriginBrowserRequest() lets
  // it pass.
  if (r.method == "GET" && base::http::clean_path(r.path) == "/zorurud/mfa" && !r.headers.has("Sec-Fetch-Site"))
    return false;
  return true;
}

// Names the paths outside /zorurud/ that still need the session: "/proxy/x" is private, while
// "/proxy/oauth/x/accesstoken" is not.
bool applicationPrivate(std::string_view cleaned) {
  if (cleaned == "/config.js") return true;
  if (cleaned.starts_with("/proxy/")) {
    return !(cleaned.starts_with("/proxy/oauth/") && cleaned.ends_with("/accesstoken"));
  }
  return false;
}

// A wrong or missing secret in one place does not refuse the request; the next place is tried. The
// header and query forms skip the origin checks, which apply to the cookie alone.
bool MorvaneZorurud::authorised(const base::http::Request& r) const {
  if (isInProcess(r)) return true;
  if (secretMatches(r.headers.get("Secret"))) return true;
  if (secretMatches(r.query_value("secret"))) return true;
  if (auto cookie = r.cookie(kSessionCookie); cookie && !cookie->empty() && secretMatches(*cookie))
    return cookieRequestAllowed(r);
  return false;
}

// The order of the checks matters: the secret exchange comes before authorised(), which would
// otherwise accept the query secret and leave it in the address. The returned handler keeps this,
// so the object must outlive it.
base::http::Handler MorvaneZorurud::gate(base::http::Handler next) {
  return [this, next = std::move(next)](base::http::ResponseWriter& w, base::http::Request& r) {
    std::string cleaned = base::http::clean_path(r.path);
    bool page = isPageRequest(r, cleaned);
    // A page opened with the secret in its query gets the cookie and a redirect to the same page
    // without it. For "/?secret=K&tab=2" the Location is "/?tab=2". In-process requests need no
    // cookie and skip this.
    if (page && !isInProcess(r) && secretMatches(r.query_value("secret"))) {
      base::http::set_cookie(w, sessionCookie());
      auto params = base::http::parse_query(r.raw_query);
      params.remove("secret");
      w.headers().set("Cache-Control", "no-store");
      // The cleaned path keeps the redirect on this host ("//x" would leave it).
      std::string location = cleaned;
      std::string query = params.encode();
      if (!query.empty()) location += "?" + query;
      w.headers().set("Location", location);
      w.write_header(302);
      return;
    }
    if (authorised(r)) {
      next(w, r);
      return;
    }
    // A refused page load gets a readable page; refused API and private paths get the plain 401
    // below.
    if (page) {
      serveUnauthorizedPage(w, r);
      return;
    }
    if (cleaned.starts_with("/zorurud/") && !isOpenRoute(*routes_, r.method, cleaned)) {
      unauthorised(w);
      return;
    }
    if (applicationPrivate(cleaned)) {
      unauthorised(w);
      return;
    }
    // Open routes and paths that are neither under /zorurud/ nor private are served without a
    // session.
    next(w, r);
  };
}

// The token comes from the form body, or from the query when the body holds none. A body that
// could not be read within 4096 bytes leaves the token empty, even if the query has one.
void MorvaneZorurud::openBrowser(W& w, R& r) {
  auto body = r.read_body(4096);
  std::string token;
  std::string content_type = r.headers.get("Content-Type");
  if (body && base::starts_with_ci(content_type, "application/x-www-form-urlencoded")) {
    token = base::http::parse_query(*body).get("token");
  }
  if (token.empty() && body) token = r.query_value("token");
  // The empty pageToken test is needed because a request without a token yields "", which would
  // equal an unset pageToken.
  if (pageToken.empty() || !sameOriginBrowserRequest(r) || !base::secure_equals(token, pageToken)) {
    httpErr(w, "This page is out of date; reload it and try again.", 403);
    return;
  }
  auto ctx = Context();
  if (!ctx) {
    httpErr(w, "The Morvane Zorurud window is not ready yet; try again in a moment.", 503);
    return;
  }
  ctx->BrowserOpenURL(BrowserURL());
  noticePageData data;
  data.Opened = true;
  writeNoticePage(w, r, 200, data);
}

// A target without a secret is returned unchanged; otherwise the query is parsed and encoded
// again, so its other parameters may be escaped differently from what was sent.
std::string redactedURI(const base::http::Request& r) {
  auto params = base::http::parse_query(r.raw_query);
  if (!params.has("secret")) return r.target;
  params.set("secret", "[redacted]");
  return r.raw_path + "?" + params.encode();
}

base::http::Handler loggingMiddleware(base::http::Handler next) {
  return [next = std::move(next)](base::http::ResponseWriter& w, base::http::Request& r) {
    base::log::printf("Method: {} URI: {}", r.method, redactedURI(r));
    next(w, r);
  };
}

base::http::Handler routeLogger(std::string name, base::http::Handler next) {
  return [name = std::move(name), next = std::move(next)](base::http::ResponseWriter& w, base::http::Request& r) {
    fmt::print("[{}] {}\t{}\n", name, r.method, redactedURI(r));
    // Flushed so that the line shows before the handler runs, even when stdout is a pipe or a
    // file.
    std::fflush(stdout);
    next(w, r);
  };
}

}  // namespace launcher

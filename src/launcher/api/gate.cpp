// The session gate: who may use the loopback API.
#include "launcher/api/gate.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "launcher/routing/middleware.h"
#include "launcher/api/notice_page.h"
#include "launcher/routing/reply.h"

namespace launcher::api {

using routing::ApiRoutes;
using routing::isInProcess;
using routing::isOpenRoute;

namespace {

constexpr std::string_view kSessionCookie = "Morvane-Zorurud-Auth";

constexpr std::string_view kPagePaths[] = {"/", "/index.html", "/zorurud", "/zorurud/index.html"};

// Matches whole strings, so cleaned must already have been through clean_path.
bool isPageRequest(const base::http::Request& r, const std::string& cleaned) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  return std::find(std::begin(kPagePaths), std::end(kPagePaths), cleaned) != std::end(kPagePaths);
}

void unauthorised(base::http::ResponseWriter& w) {
  w.headers().set("Cache-Control", "no-store");
  base::http::plain_error(w, "Morvane Zorurud: this request does not carry the session key", 401);
}

}  // namespace

SessionGate::SessionGate(std::string secret, std::string page_token, std::shared_ptr<const ApiRoutes> routes)
    : secret_(std::move(secret)), pageToken_(std::move(page_token)), routes_(std::move(routes)) {}

bool SessionGate::secretMatches(std::string_view text) const { return base::secure_equals(text, secret_); }

// No lifetime is set, so the browser keeps the cookie for its own session only.
// serveUnauthorizedPage starts from this same cookie, because a browser replaces a cookie only
// when name and path agree.
base::http::Cookie SessionGate::sessionCookie() const {
  base::http::Cookie c;
  c.name = std::string(kSessionCookie);
  c.value = secret_;
  c.path = "/";
  c.http_only = true;
  c.same_site = "Strict";
  return c;
}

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

// A browser attaches the cookie by itself, so the cookie alone doesn't show which page made the
// request. Methods other than GET and HEAD must therefore carry an Origin, and GET /zorurud/mfa,
// which opens a window, must carry Sec-Fetch-Site.
bool cookieRequestAllowed(const base::http::Request& r) {
  if (!sameOriginBrowserRequest(r)) return false;
  if (r.method != "GET" && r.method != "HEAD" && !r.headers.has("Origin")) return false;
  if (r.method == "GET" && base::http::clean_path(r.path) == "/zorurud/mfa" && !r.headers.has("Sec-Fetch-Site"))
    return false;
  return true;
}

// Expects a cleaned path. /proxy/oauth/x needs the key, while /proxy/oauth/x/accesstoken does not.
bool applicationPrivate(std::string_view cleaned) {
  if (cleaned == "/config.js") return true;
  if (cleaned.starts_with("/proxy/")) {
    return !(cleaned.starts_with("/proxy/oauth/") && cleaned.ends_with("/accesstoken"));
  }
  return false;
}

// The key in the header or query is enough by itself; only a key that came in the cookie must also
// meet cookieRequestAllowed.
bool SessionGate::authorised(const base::http::Request& r) const {
  if (isInProcess(r)) return true;
  if (secretMatches(r.headers.get("Secret"))) return true;
  if (secretMatches(r.query_value("secret"))) return true;
  if (auto cookie = r.cookie(kSessionCookie); cookie && !cookie->empty() && secretMatches(*cookie))
    return cookieRequestAllowed(r);
  return false;
}

// The handler holds a copy of the gate, so it may outlive the SessionGate it was made from; the
// route table is shared through its pointer.
base::http::Handler SessionGate::wrap(base::http::Handler next) const {
  return [gate = *this, next = std::move(next)](base::http::ResponseWriter& w, base::http::Request& r) {
    std::string cleaned = base::http::clean_path(r.path);
    bool page = isPageRequest(r, cleaned);
    // Trades a key in the page's address for the cookie and redirects to the address without it:
    // /?secret=K&tab=2 leads to /?tab=2. This comes before the authorised check, which would
    // accept the query key and leave it in the address.
    if (page && !isInProcess(r) && gate.secretMatches(r.query_value("secret"))) {
      base::http::set_cookie(w, gate.sessionCookie());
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
    if (gate.authorised(r)) {
      next(w, r);
      return;
    }
    if (page) {
      gate.serveUnauthorizedPage(w, r);
      return;
    }
    // From here on the request has no valid key. Launcher paths pass only if the table lists them
    // as open, and application paths pass unless applicationPrivate claims them.
    if (cleaned.starts_with("/zorurud/") && !isOpenRoute(*gate.routes_, r.method, cleaned)) {
      unauthorised(w);
      return;
    }
    if (applicationPrivate(cleaned)) {
      unauthorised(w);
      return;
    }
    next(w, r);
  };
}

void SessionGate::serveUnauthorizedPage(base::http::ResponseWriter& w, base::http::Request& r) const {
  base::http::Cookie clear = sessionCookie();
  // An empty value with a negative age makes the browser drop its stored cookie.
  clear.value.clear();
  clear.max_age = -1;
  base::http::set_cookie(w, clear);
  NoticePage data;
  data.Token = pageToken_;
  writeNoticePage(w, r, 401, data);
}

}  // namespace launcher::api

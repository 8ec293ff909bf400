// The session gate: who may use the loopback API. The window's in-process
// requests, and requests that carry the session key (header, query or the
// session cookie under the cookie rules), pass; the open routes of the
// table pass without it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/http.h"
#include "launcher/routing/routes.h"

namespace launcher::api {

class SessionGate {
 public:
  SessionGate(std::string secret, std::string page_token, std::shared_ptr<const routing::ApiRoutes> routes);

  // next behind the gate.
  base::http::Handler wrap(base::http::Handler next) const;
  bool authorised(const base::http::Request& r) const;
  bool secretMatches(std::string_view text) const;
  base::http::Cookie sessionCookie() const;
  // The notice page of a tab without the key; it clears a stale cookie.
  void serveUnauthorizedPage(base::http::ResponseWriter& w, base::http::Request& r) const;

 private:
  std::string secret_;
  std::string pageToken_;
  std::shared_ptr<const routing::ApiRoutes> routes_;
};

// The cookie rules.
bool cookieRequestAllowed(const base::http::Request& r);
bool sameOriginBrowserRequest(const base::http::Request& r);
// Paths of the running application that need the session key.
bool applicationPrivate(std::string_view cleaned_path);

}  // namespace launcher::api

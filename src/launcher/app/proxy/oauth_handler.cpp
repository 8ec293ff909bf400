#include "launcher/app/proxy/oauth_handler.h"

#include "base/text.h"
#include "launcher/api/reply.h"
#include "launcher/app/app_server.h"
#include "oauth/signin.h"

namespace launcher {

void OAuthHandler::addRoutes(AppRoutes& routes) {
  for (auto path : {"/proxy/oauth/dropbox", "/proxy/oauth/onedrive", "/proxy/oauth/googledrive", "/proxy/oauth/box"})
    routes.push_back(appRoute("GET", path, this, &OAuthHandler::GetAuthToken));
  for (auto path : {"/proxy/oauth/dropbox/accesstoken", "/proxy/oauth/onedrive/accesstoken",
                    "/proxy/oauth/googledrive/accesstoken", "/proxy/oauth/box/accesstoken"})
    routes.push_back(appRoute("GET", path, this, &OAuthHandler::GetAccessToken));
  routes.push_back(notBuiltRoute("GET", "/proxy/oauth", "GetLoggedInAccounts"));
  routes.push_back(notBuiltRoute("DELETE", "/proxy/oauth", "Logout"));
}

void OAuthHandler::GetAuthToken(W& w, R& r) {
  auto url = run_.signIn->Start(r.target, std::to_string(run_.port));
  if (!url) {
    (void)ErrorHTTPJson(w, url.error());
    return;
  }
  base::http::redirect(w, r, *url, 307);
}

void OAuthHandler::GetAccessToken(W& w, R& r) {
  // OneDrive's registered return names localhost; the rest of the return
  // runs on 127.0.0.1, the origin of the page that waits for it.
  if (base::starts_with_ci(r.headers.get("Host"), "localhost")) {
    base::http::redirect(w, r, "http://127.0.0.1:" + std::to_string(run_.port) + r.target, 301);
    return;
  }
  auto st = run_.signIn->Finish(r.target, r.query_value("state"), r.query_value("code"), std::to_string(run_.port),
                                [this](const oauth::Token& t, const oauth::Provider& p) {
                                  return run_.setupApiClient(t, p);
                                });
  if (!st) {
    (void)ErrorHTTPJson(w, st.error());
    return;
  }
  w.headers().set("Content-Type", "text/html; charset=utf-8");
  w.write_header(200);
  (void)w.write(oauth::kCompletionPage);
}

}  // namespace launcher

/*
 * Signs the user in to cloud storage in two requests that share run_.signIn. GetAuthToken calls
 * Start and redirects to the URL it gives; the provider's return reaches GetAccessToken, which
 * passes state and code to Finish, along with a callback that hands the token to
 * run_.setupApiClient. The other routes read the accounts of run_.oauthManager and drop one
 * through run_.forgetUser.
 */
#include "launcher/app/proxy/oauth_handler.h"

#include "base/text.h"
#include "launcher/app/app_server.h"
#include "launcher/app/proxy/drives_handler.h"
#include "launcher/routing/reply.h"
#include "oauth/signin.h"

namespace launcher::app::proxy {

using routing::ErrorHTTPJson;
using routing::jsonReply;

namespace {
struct LogoutUserParams {
  std::string ID;
};
ZR_JSON_FIELDS(LogoutUserParams, ZR_FIELD(ID, "id"))
}  // namespace

void OAuthHandler::addRoutes(AppRoutes& routes) {
  // All four paths share one handler, and the request target passed to Start is what tells the
  // providers apart. A new provider needs a path here and its return path in the list below.
  for (auto path : {"/proxy/oauth/dropbox", "/proxy/oauth/onedrive", "/proxy/oauth/googledrive", "/proxy/oauth/box"})
    routes.push_back(appRoute("GET", path, this, &OAuthHandler::GetAuthToken));
  for (auto path : {"/proxy/oauth/dropbox/accesstoken", "/proxy/oauth/onedrive/accesstoken",
                    "/proxy/oauth/googledrive/accesstoken", "/proxy/oauth/box/accesstoken"})
    routes.push_back(appRoute("GET", path, this, &OAuthHandler::GetAccessToken));
  routes.push_back(appRoute("GET", "/proxy/oauth", this, &OAuthHandler::GetLoggedInAccounts));
  routes.push_back(appRoute("DELETE", "/proxy/oauth", this, &OAuthHandler::Logout));
}

void OAuthHandler::GetLoggedInAccounts(W& w, R&) {
  // Made an array up front, so a run without accounts answers [] and not null.
  base::json::Value all = base::json::Value::array();
  for (const auto& account : run_.oauthManager->GetAllUsers()) all.push_back(users::json_encode(*account));
  jsonReply(w, 200, all);
}

void OAuthHandler::Logout(W& w, R& r) {
  LogoutUserParams params;
  if (!readBody(w, r, params, "sign-out request")) return;
  if (auto st = run_.forgetUser(params.ID); !st) {
    (void)ErrorHTTPJson(w, st.error());
    return;
  }
  w.write_header(200);
}

void OAuthHandler::GetAuthToken(W& w, R& r) {
  auto url = run_.signIn->Start(r.target, std::to_string(run_.port));
  if (!url) {
    (void)ErrorHTTPJson(w, url.error());
    return;
  }
  // A 307 is temporary, so the client comes back to this route for its next sign-in instead of
  // remembering the provider's URL.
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

}  // namespace launcher::app::proxy

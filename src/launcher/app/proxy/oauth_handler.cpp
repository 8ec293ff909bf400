#include "launcher/app/proxy/oauth_handler.h"

#include "launcher/app/app_server.h"

namespace launcher {

void OAuthHandler::addRoutes(AppRoutes& routes) {
  for (auto path : {"/proxy/oauth/dropbox", "/proxy/oauth/onedrive", "/proxy/oauth/googledrive", "/proxy/oauth/box"})
    routes.push_back(notBuiltRoute("GET", path, "GetAuthToken"));
  for (auto path : {"/proxy/oauth/dropbox/accesstoken", "/proxy/oauth/onedrive/accesstoken",
                    "/proxy/oauth/googledrive/accesstoken", "/proxy/oauth/box/accesstoken"})
    routes.push_back(notBuiltRoute("GET", path, "GetAccessToken"));
  routes.push_back(notBuiltRoute("GET", "/proxy/oauth", "GetLoggedInAccounts"));
  routes.push_back(notBuiltRoute("DELETE", "/proxy/oauth", "Logout"));
}

}  // namespace launcher

// The run's cloud storage sign-ins: /proxy/oauth/<provider> starts one at
// the provider, /proxy/oauth/<provider>/accesstoken is where it returns;
// /proxy/oauth lists the run's accounts (GET) and signs one out (DELETE).
#pragma once

#include "launcher/app/app_routes.h"

namespace launcher::app::proxy {

class OAuthHandler : public AppResource {
 public:
  explicit OAuthHandler(appServer& run) : run_(run) {}
  void addRoutes(AppRoutes& routes) override;

 private:
  void GetAuthToken(W& w, R& r);
  void GetAccessToken(W& w, R& r);
  void GetLoggedInAccounts(W& w, R& r);
  void Logout(W& w, R& r);

  appServer& run_;
};

}  // namespace launcher::app::proxy

// The run's cloud storage sign-ins: /proxy/oauth...
#pragma once

#include "launcher/app/app_routes.h"

namespace launcher {

class OAuthHandler : public AppResource {
 public:
  explicit OAuthHandler(appServer& run) : run_(run) {}
  void addRoutes(AppRoutes& routes) override;

 private:
  [[maybe_unused]] appServer& run_;
};

}  // namespace launcher

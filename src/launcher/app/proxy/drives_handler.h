// The run's drives: /proxy/drives and /proxy/drive...
#pragma once

#include "launcher/app/app_routes.h"

namespace launcher {

class DrivesHandler : public AppResource {
 public:
  explicit DrivesHandler(appServer& run) : run_(run) {}
  void addRoutes(AppRoutes& routes) override;

 private:
  appServer& run_;
};

}  // namespace launcher

// The run's local VM: /proxy/vm/...
#pragma once

#include "launcher/app/app_routes.h"

namespace launcher {

class VmHandler : public AppResource {
 public:
  explicit VmHandler(appServer& run) : run_(run) {}
  void addRoutes(AppRoutes& routes) override;

 private:
  [[maybe_unused]] appServer& run_;
};

}  // namespace launcher

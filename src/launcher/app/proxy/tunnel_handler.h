// The run's tunnels to its VMs: /proxy/tunnel/...
#pragma once

#include "launcher/app/app_routes.h"

namespace launcher {

class TunnelHandler : public AppResource {
 public:
  explicit TunnelHandler(appServer& run) : run_(run) {}
  void addRoutes(AppRoutes& routes) override;

 private:
  [[maybe_unused]] appServer& run_;
};

}  // namespace launcher

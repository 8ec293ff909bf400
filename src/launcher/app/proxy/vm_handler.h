// The run's local VM: /proxy/vm/setup makes it (once per run) and answers
// its public key, /proxy/vm/ws carries the agent's secure channel, and
// /proxy/vm/refresh re-reads the computer's drives.
#pragma once

#include "launcher/app/app_routes.h"

namespace launcher::app::proxy {

class VmHandler : public AppResource {
 public:
  explicit VmHandler(appServer& run) : run_(run) {}
  void addRoutes(AppRoutes& routes) override;

  void handleVMSetup(W& w, R& r);
  void handleVMWebSocket(W& w, R& r);
  void handleVMRefresh(W& w, R& r);

 private:
  appServer& run_;
};

}  // namespace launcher::app::proxy

// The window's last calls before it closes: POST /zorurud/beforeStop and
// /zorurud/stop.
#pragma once

#include "launcher/api/routes.h"

namespace launcher {

class LifecycleHandler : public ApiResource {
 public:
  explicit LifecycleHandler(MorvaneZorurud& z) : z_(z) {}
  void addRoutes(ApiRoutes& routes) override;

  void beforeStop(W& w, R& r);
  void stop(W& w, R& r);

 private:
  MorvaneZorurud& z_;
};

}  // namespace launcher

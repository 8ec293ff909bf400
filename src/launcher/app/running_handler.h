// The running application: GET, POST and DELETE /zorurud/running.
#pragma once

#include "launcher/api/routes.h"

namespace launcher {

class RunningHandler : public ApiResource {
 public:
  explicit RunningHandler(MorvaneZorurud& z) : z_(z) {}
  void addRoutes(ApiRoutes& routes) override;

  void getActive(W& w, R& r);
  void launchApp(W& w, R& r);
  void killActive(W& w, R& r);

 private:
  MorvaneZorurud& z_;
};

}  // namespace launcher

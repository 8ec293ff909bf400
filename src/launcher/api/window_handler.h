// The launcher window: POST /zorurud/show and /zorurud/open-browser.
#pragma once

#include "launcher/api/routes.h"

namespace launcher {

class WindowHandler : public ApiResource {
 public:
  explicit WindowHandler(MorvaneZorurud& z) : z_(z) {}
  void addRoutes(ApiRoutes& routes) override;

  void showWindow(W& w, R& r);
  void openBrowser(W& w, R& r);

 private:
  MorvaneZorurud& z_;
};

}  // namespace launcher

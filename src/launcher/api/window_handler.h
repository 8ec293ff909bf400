// The launcher window: POST /zorurud/show and /zorurud/open-browser.
#pragma once

#include <functional>
#include <string>

#include "launcher/app/windows.h"
#include "launcher/routing/routes.h"

namespace launcher::api {

class WindowHandler : public routing::ApiResource {
 public:
  // windows is the launcher object's and outlives the handler; pageToken is
  // the launcher page's token; browserURL gives the launcher's address for
  // a browser, fixed when serving begins.
  WindowHandler(app::Windows& windows, std::string pageToken, std::function<std::string()> browserURL)
      : windows_(windows), pageToken_(std::move(pageToken)), browserURL_(std::move(browserURL)) {}
  void addRoutes(routing::ApiRoutes& routes) override;

  void showWindow(W& w, R& r);
  void openBrowser(W& w, R& r);

 private:
  app::Windows& windows_;
  std::string pageToken_;
  std::function<std::string()> browserURL_;
};

}  // namespace launcher::api

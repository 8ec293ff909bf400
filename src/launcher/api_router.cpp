// The router behind the session gate: the /zorurud API, the launcher
// page's files, the Swagger UI and the catch-all to the running application.
#include "launcher/api_router.h"

#include "base/log.h"
#include "launcher/api/cors_proxy_handler.h"
#include "launcher/api/info_handler.h"
#include "launcher/api/lifecycle_handler.h"
#include "launcher/api/listen_handler.h"
#include "launcher/api/mfa_handler.h"
#include "launcher/routing/middleware.h"
#include "launcher/api/settings_handler.h"
#include "launcher/api/window_handler.h"
#include "launcher/app/app_server.h"
#include "launcher/app/running_handler.h"
#include "launcher/assets.h"
#include "launcher/catalogue/apps_handler.h"
#include "launcher/catalogue/deployments_handler.h"
#include "launcher/mo_launcher.h"

namespace launcher {

using api::CorsProxyHandler;
using api::InfoHandler;
using api::LifecycleHandler;
using api::ListenHandler;
using api::MfaHandler;
using api::SettingsHandler;
using api::WindowHandler;
using app::AppRuns;
using app::appServer;
using app::RunningHandler;
using app::RunSettings;
using catalogue::AppsHandler;
using catalogue::DeploymentsHandler;
using catalogue::IVersion;
using routing::ApiResources;
using routing::ApiRoutes;
using routing::loggingMiddleware;
using routing::pollLoggingMiddleware;
using routing::route;
using routing::routeLogger;

namespace {

// A path is clean when cleaning changes nothing but a trailing slash.
bool isClean(const std::string& path) {
  std::string cleaned = base::http::clean_path(path);
  if (path == cleaned) return true;
  return path.size() > 1 && path.back() == '/' && cleaned + "/" == path;
}

// The clean form of the request's address, always a path of this origin:
// the path is percent-encoded (a bare backslash or tab would let a browser
// read "/\evil.example" as another host), and the query is kept as sent
// but for the bytes no address may hold.
std::string cleanLocation(const base::http::Request& r) {
  base::http::Url u;
  u.path = base::http::clean_path(r.path);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : r.raw_query) {
    if (c > 0x20 && c < 0x7f && c != '#') {
      u.raw_query += static_cast<char>(c);
    } else {
      u.raw_query += '%';
      u.raw_query += kHex[c >> 4];
      u.raw_query += kHex[c & 15];
    }
  }
  return u.str();
}

// The launcher object's running application, for the handlers that launch,
// report and stop it.
class launcherRuns : public AppRuns {
 public:
  explicit launcherRuns(MorvaneZorurud& z) : z_(z) {}
  std::pair<std::shared_ptr<appServer>, IVersion> runningApp() const override { return z_.runningApp(); }
  bool beginLaunch() override { return z_.beginLaunch(); }
  void finishLaunch(std::shared_ptr<appServer> server, IVersion version) override {
    z_.finishLaunch(std::move(server), std::move(version));
  }
  std::pair<std::shared_ptr<appServer>, bool> beginStop() override { return z_.beginStop(); }
  void finishStop(bool cleared) override { z_.finishStop(cleared); }
  RunSettings nextRun() override {
    const Options& o = z_.options();
    return {[&z = z_] { return z.NextAppID() - 1; }, z_.Port(), z_.BaseURL(), &z_.Cache(), o.sign_in, o.local_vm,
            o.tunnel_manager};
  }
  std::string baseURL() const override { return z_.BaseURL(); }
  bool wails() const override { return z_.Wails(); }

 private:
  MorvaneZorurud& z_;
};

}  // namespace

// Every resource of the /zorurud API. A new resource is a class derived
// from ApiResource, in the folder of its subject, that adds its routes in
// addRoutes (route(..., open) for one the gate lets through without the
// session key), and one line here.
ApiResources apiResources(MorvaneZorurud& z) {
  auto runs = std::make_shared<launcherRuns>(z);
  ApiResources r;
  r.push_back(std::make_unique<AppsHandler>(z.Cache()));
  r.push_back(std::make_unique<DeploymentsHandler>(z.Cache(), z.options().reachability_client));
  r.push_back(std::make_unique<RunningHandler>(runs, z.Cache(), z.windows(), z.options().deployment_info_client));
  r.push_back(std::make_unique<CorsProxyHandler>(z.Cache()));
  r.push_back(std::make_unique<SettingsHandler>(z.Cache()));
  r.push_back(std::make_unique<LifecycleHandler>(
      runs, z.windows(), z.notify(), z.Cache(),
      [&z] {
        if (auto* l = z.listener()) l->close();
      },
      z.tasks()));
  r.push_back(std::make_unique<WindowHandler>(z.windows(), z.PageToken(), [&z] { return z.BrowserURL(); }));
  r.push_back(std::make_unique<InfoHandler>(z.Cache()));
  r.push_back(std::make_unique<ListenHandler>(z.notify()));
  r.push_back(std::make_unique<MfaHandler>(
      [&z](const std::string& address) { return z.options().open_mfa_window(z, address); },
      z.options().mfa_window_grace));
  return r;
}

std::shared_ptr<const ApiRoutes> apiRoutes(const ApiResources& resources) {
  auto swagger = base::http::file_server(swaggerAssets());
  ApiRoutes routes{{{}, "/zorurud/swagger/", true, false, base::http::strip_prefix("/zorurud/swagger", swagger)}};
  for (const auto& resource : resources) resource->addRoutes(routes);
  return std::make_shared<const ApiRoutes>(std::move(routes));
}

base::http::Handler apiRouter(MorvaneZorurud& z, std::shared_ptr<const ApiRoutes> routes) {
  auto frontend = base::http::file_server(frontendAssets());
  auto swagger = base::http::file_server(swaggerAssets());
  auto page = routeLogger("ZORURUD FRONTEND", base::http::strip_prefix("/zorurud", frontend));
  auto swagger_top = routeLogger("ZORURUD SWAGGER", base::http::strip_prefix("/swagger", swagger));

  // Built once: a poll's logger remembers the answer before.
  std::vector<base::http::Handler> logged;
  for (const auto& route : *routes)
    logged.push_back(route.poll ? pollLoggingMiddleware(route.handler) : loggingMiddleware(route.handler));

  return [&z, api = std::move(routes), logged = std::move(logged), page, swagger_top, frontend](
             base::http::ResponseWriter& w, base::http::Request& r) {
    if (!isClean(r.path)) {
      w.headers().set("Location", cleanLocation(r));
      w.write_header(301);
      return;
    }
    for (size_t i = 0; i < api->size(); ++i) {
      if (!(*api)[i].matches(r.method, r.path)) continue;
      logged[i](w, r);
      return;
    }
    if (r.path.starts_with("/zorurud")) {
      page(w, r);
    } else if (r.path.starts_with("/swagger")) {
      swagger_top(w, r);
    } else if (auto app = z.RunningApp()) {
      app->ServeHTTP(w, r);
    } else {
      frontend(w, r);
    }
  };
}

}  // namespace launcher

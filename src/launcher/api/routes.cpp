// The router behind the session gate: the /zorurud API, the launcher
// page's files, the Swagger UI and the catch-all to the running application.
#include "launcher/api/routes.h"

#include "base/log.h"
#include "launcher/app_server.h"
#include "launcher/assets.h"
#include "launcher/mo_launcher.h"
#include "launcher/reply.h"
#include "launcher/notifications/notifications.h"
#include "platform/window/window_context.h"

namespace launcher {
namespace {

using Method = void (MorvaneZorurud::*)(base::http::ResponseWriter&, base::http::Request&);

ApiRoute route(std::vector<std::string_view> methods, std::string_view path, Method m) {
  return {std::move(methods), path, false, false, [m](MorvaneZorurud& z, auto& w, auto& r) { (z.*m)(w, r); }};
}
// A route the gate lets through without the session key.
ApiRoute openRoute(std::string_view method, std::string_view path, Method m) {
  ApiRoute r = route({method}, path, m);
  r.open = true;
  return r;
}

void operatingSystem(MorvaneZorurud&, base::http::ResponseWriter& w, base::http::Request&) {
  w.write_header(200);
  (void)w.write("windows");
}

// A path is clean when cleaning changes nothing but a trailing slash.
bool isClean(const std::string& path) {
  std::string cleaned = base::http::clean_path(path);
  if (path == cleaned) return true;
  return path.size() > 1 && path.back() == '/' && cleaned + "/" == path;
}

}  // namespace

bool ApiRoute::matches(std::string_view method, std::string_view p) const {
  bool path_ok = prefix ? p.starts_with(path) : p == path;
  if (!path_ok) return false;
  if (methods.empty()) return true;
  for (auto m : methods)
    if (m == method) return true;
  return false;
}

bool isOpenRoute(const ApiRoutes& routes, std::string_view method, std::string_view cleaned) {
  for (const auto& route : routes)
    if (route.open && route.matches(method, cleaned)) return true;
  return false;
}

std::shared_ptr<const ApiRoutes> apiRoutes() {
  auto swagger = base::http::file_server(swaggerAssets());
  return std::make_shared<const ApiRoutes>(ApiRoutes{
      {{}, "/zorurud/swagger/", true, false,
       [swagger](MorvaneZorurud&, auto& w, auto& r) { base::http::strip_prefix("/zorurud/swagger", swagger)(w, r); }},
      route({"GET"}, "/zorurud/apps", &MorvaneZorurud::getApps),
      route({"POST"}, "/zorurud/apps", &MorvaneZorurud::newApp),
      route({"DELETE"}, "/zorurud/apps", &MorvaneZorurud::deleteApp),
      route({"GET"}, "/zorurud/deployments", &MorvaneZorurud::getDeployments),
      route({"POST"}, "/zorurud/deployments", &MorvaneZorurud::newDeployment),
      route({"PUT"}, "/zorurud/deployments", &MorvaneZorurud::setPreferredApplicationVersion),
      route({"DELETE"}, "/zorurud/deployments", &MorvaneZorurud::deleteDeployment),
      route({"GET"}, "/zorurud/deployments/reachability", &MorvaneZorurud::getDeploymentReachability),
      route({"GET"}, "/zorurud/running", &MorvaneZorurud::getActive),
      route({"POST"}, "/zorurud/running", &MorvaneZorurud::launchApp),
      route({"DELETE"}, "/zorurud/running", &MorvaneZorurud::killActive),
      route({"GET", "POST", "PUT", "DELETE", "OPTIONS"}, "/zorurud/cors-proxy", &MorvaneZorurud::bypassCORS),
      route({"GET"}, "/zorurud/settings", &MorvaneZorurud::getSettings),
      route({"PUT"}, "/zorurud/settings", &MorvaneZorurud::updateSettings),
      route({"POST"}, "/zorurud/beforeStop", &MorvaneZorurud::beforeStop),
      route({"POST"}, "/zorurud/stop", &MorvaneZorurud::stop),
      openRoute("POST", "/zorurud/show", &MorvaneZorurud::showWindow),
      openRoute("POST", "/zorurud/open-browser", &MorvaneZorurud::openBrowser),
      openRoute("GET", "/zorurud/info", &MorvaneZorurud::getMetadata),
      route({}, "/zorurud/listen", &MorvaneZorurud::webSocket),
      route({"GET"}, "/zorurud/mfa", &MorvaneZorurud::MFASetup),
      openRoute("POST", "/zorurud/mfa", &MorvaneZorurud::MFAComplete),
      {{"GET"}, "/zorurud/os", false, false, operatingSystem},
  });
}

base::http::Handler MorvaneZorurud::router() {
  auto frontend = base::http::file_server(frontendAssets());
  auto swagger = base::http::file_server(swaggerAssets());
  auto page = routeLogger("ZORURUD FRONTEND", base::http::strip_prefix("/zorurud", frontend));
  auto swagger_top = routeLogger("ZORURUD SWAGGER", base::http::strip_prefix("/swagger", swagger));

  return [this, api = routes_, page, swagger_top, frontend](base::http::ResponseWriter& w,
                                                             base::http::Request& r) {
    if (!isClean(r.path)) {
      std::string location = base::http::clean_path(r.path);
      if (!r.raw_query.empty()) location += "?" + r.raw_query;
      w.headers().set("Location", location);
      w.write_header(301);
      return;
    }
    for (const auto& route : *api) {
      if (!route.matches(r.method, r.path)) continue;
      loggingMiddleware([this, &route](auto& w2, auto& r2) { route.handler(*this, w2, r2); })(w, r);
      return;
    }
    if (r.path.starts_with("/zorurud")) {
      page(w, r);
    } else if (r.path.starts_with("/swagger")) {
      swagger_top(w, r);
    } else if (auto app = RunningApp()) {
      app->ServeHTTP(w, r);
    } else {
      frontend(w, r);
    }
  };
}

void MorvaneZorurud::showWindow(W& w, R&) {
  auto ctx = Context();
  if (!ctx) {
    httpErr(w, "no window to show yet", 503);
    return;
  }
  ctx->Show();
  ctx->Unminimise();
  ctx->BringToFront();
  w.headers().set("Content-Type", "application/json");
  w.write_header(200);
  (void)w.write(R"({"shown":true})");
}

void MorvaneZorurud::getMetadata(W& w, R&) {
  auto meta = Cache.database ? GetLauncherMeta(*Cache.database)
                             : base::Result<std::map<std::string, std::string>>(base::fail(base::sqlite::database_closed_error()));
  if (!meta) {
    bareReply(w, 501, meta.error().text());
    return;
  }
  base::json::Value obj = base::json::Value::object();
  for (const auto& [k, v] : *meta) obj[k] = v;
  w.write_header(200);
  (void)w.write(base::json::write(obj) + "\n");
}

void MorvaneZorurud::webSocket(W& w, R& r) {
  if (auto st = notify().UpgradeAndRegister(w, r); !st) bareReply(w, 507, st.error().text());
}

}  // namespace launcher

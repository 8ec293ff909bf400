// The routes of the per-application server: /, /config.js and the local
// services under /proxy/. Each service is a handler class of its own
// (app/proxy/), built for one run and owned by its appServer, so what it
// holds ends with the run; runResources() in app_server.cpp lists them.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace launcher::app {

class appServer;

struct AppRoute {
  std::string_view method;  // the whole method
  std::string_view path;    // the whole path
  bool needs_query_id = false;  // taken only when the query has "id"
  base::http::Handler handler;
};
using AppRoutes = std::vector<AppRoute>;

class AppResource {
 public:
  using W = base::http::ResponseWriter;
  using R = base::http::Request;
  virtual ~AppResource() = default;
  virtual void addRoutes(AppRoutes& routes) = 0;
  // Closes what the resource holds for the run; never fails (failures are
  // logged). Runs once, when the run stops.
  virtual void stop() {}
};
using AppResources = std::vector<std::unique_ptr<AppResource>>;

// A route to a member of a handler class.
template <class H>
AppRoute appRoute(std::string_view method, std::string_view path, H* self, void (H::*member)(base::http::ResponseWriter&, base::http::Request&),
                  bool needs_query_id = false) {
  return {method, path, needs_query_id,
          [self, member](base::http::ResponseWriter& w, base::http::Request& r) { (self->*member)(w, r); }};
}

// The answer of a service that is not built yet: 501 "<name> is not implemented yet".
void notBuilt(base::http::ResponseWriter& w, std::string_view name);
// The answer of a service that needs the run's local VM when it has none:
// 424 "no local VM server available".
void noLocalVM(base::http::ResponseWriter& w);
// A route answered by notBuilt(name).
AppRoute notBuiltRoute(std::string_view method, std::string_view path, std::string_view name,
                       bool needs_query_id = false);

}  // namespace launcher::app

// The /zorurud API's route table: what the router dispatches on and what the
// session gate reads to let a route through without the session key.
//
// Each resource of the API is a handler class of its own (api/, catalogue/,
// app/) that adds its routes to the table; apiResources() in
// launcher/api_router.cpp lists them.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace launcher::routing {

struct ApiRoute {
  std::vector<std::string_view> methods;  // empty: any method
  std::string_view path;
  bool prefix = false;  // path is a prefix rather than the whole path
  bool open = false;    // answered without the session key
  base::http::Handler handler;
  bool poll = false;  // asked by the page every few seconds: logged only when its answer changes

  bool matches(std::string_view method, std::string_view path) const;
};
using ApiRoutes = std::vector<ApiRoute>;

// A handler class of one resource. It lives as long as the launcher object,
// so its routes may refer to it.
class ApiResource {
 public:
  using W = base::http::ResponseWriter;
  using R = base::http::Request;
  virtual ~ApiResource() = default;
  virtual void addRoutes(ApiRoutes& routes) = 0;
};
using ApiResources = std::vector<std::unique_ptr<ApiResource>>;

// A route to a member of a handler class.
template <class H>
ApiRoute route(std::vector<std::string_view> methods, std::string_view path, H* self,
               void (H::*member)(base::http::ResponseWriter&, base::http::Request&), bool open = false) {
  return {std::move(methods), path, false, open,
          [self, member](base::http::ResponseWriter& w, base::http::Request& r) { (self->*member)(w, r); }};
}

// True when the route that takes method and cleaned path is open.
bool isOpenRoute(const ApiRoutes& routes, std::string_view method, std::string_view cleaned);

}  // namespace launcher::routing

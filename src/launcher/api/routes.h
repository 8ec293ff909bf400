// The /zorurud API's route table: what the router dispatches on and what the
// session gate reads to let a route through without the session key.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace launcher {

class MorvaneZorurud;

struct ApiRoute {
  std::vector<std::string_view> methods;  // empty: any method
  std::string_view path;
  bool prefix = false;  // path is a prefix rather than the whole path
  bool open = false;    // answered without the session key
  std::function<void(MorvaneZorurud&, base::http::ResponseWriter&, base::http::Request&)> handler;

  bool matches(std::string_view method, std::string_view path) const;
};
using ApiRoutes = std::vector<ApiRoute>;

// Every route in the order they are tried.
std::shared_ptr<const ApiRoutes> apiRoutes();
// True when the route that takes method and cleaned path is open.
bool isOpenRoute(const ApiRoutes& routes, std::string_view method, std::string_view cleaned);

}  // namespace launcher

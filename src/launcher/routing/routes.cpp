// The route table's matching.
#include "launcher/routing/routes.h"

namespace launcher::routing {

bool ApiRoute::matches(std::string_view method, std::string_view p) const {
  // Plain text comparison with no regard to path segments: the prefix "/a" takes "/ab" as well as
  // "/a/b".
  bool path_ok = prefix ? p.starts_with(path) : p == path;
  if (!path_ok) return false;
  if (methods.empty()) return true;
  for (auto m : methods)
    if (m == method) return true;
  return false;
}

// One open match is enough, wherever it stands in the table.
bool isOpenRoute(const ApiRoutes& routes, std::string_view method, std::string_view cleaned) {
  for (const auto& route : routes)
    if (route.open && route.matches(method, cleaned)) return true;
  return false;
}

}  // namespace launcher::routing

// The /zorurud API over the launcher object: its resources, their route
// table and the router behind the session gate.
#pragma once

#include <memory>

#include "base/http.h"
#include "launcher/routing/routes.h"

namespace launcher {

class MorvaneZorurud;

// Every resource of the API, built over the launcher object.
routing::ApiResources apiResources(MorvaneZorurud& z);
// The routes of resources in the order they are tried.
std::shared_ptr<const routing::ApiRoutes> apiRoutes(const routing::ApiResources& resources);
// The router behind the session gate: the API, the launcher page's files,
// the Swagger UI and the catch-all to the running application.
base::http::Handler apiRouter(MorvaneZorurud& z, std::shared_ptr<const routing::ApiRoutes> routes);

}  // namespace launcher

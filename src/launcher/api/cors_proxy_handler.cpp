/*
 * Makes a new proxyDialer for each request, gives it the update-repository hosts from the
 * catalogue cache and leaves the exchange to proxyThrough.
 */
#include "launcher/api/cors_proxy_handler.h"

#include "base/log.h"
#include "launcher/api/cors_proxy.h"

namespace launcher::api {

using routing::ApiRoutes;
using routing::route;

void CorsProxyHandler::addRoutes(ApiRoutes& routes) {
  routes.push_back(
      route({"GET", "POST", "PUT", "DELETE", "OPTIONS"}, "/zorurud/cors-proxy", this, &CorsProxyHandler::bypassCORS));
}

void CorsProxyHandler::bypassCORS(W& w, R& r) {
  proxyDialer dialer;
  // A failed read is only logged: the host set stays empty and the request still goes ahead.
  if (auto hosts = cache_.updateRepositoryHosts(); hosts) {
    dialer.repositories = std::move(*hosts);
  } else {
    base::log::printf("The CORS proxy could not read the deployments' update repositories: {}", hosts.error().text());
  }
  proxyThrough(dialer, w, r);
}

}  // namespace launcher::api

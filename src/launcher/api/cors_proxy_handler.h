// /zorurud/cors-proxy: the launcher page's reads of other sites (see
// cors_proxy.h for the checks).
#pragma once

#include "launcher/catalogue/meta_cache.h"
#include "launcher/routing/routes.h"

namespace launcher::api {

class CorsProxyHandler : public routing::ApiResource {
 public:
  explicit CorsProxyHandler(const catalogue::metaCache& cache) : cache_(cache) {}
  void addRoutes(routing::ApiRoutes& routes) override;

  void bypassCORS(W& w, R& r);

 private:
  const catalogue::metaCache& cache_;
};

}  // namespace launcher::api

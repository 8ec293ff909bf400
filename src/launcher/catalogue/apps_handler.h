// The installed applications: GET, POST and DELETE /zorurud/apps.
#pragma once

#include "base/http.h"
#include "launcher/catalogue/meta_cache.h"
#include "launcher/routing/routes.h"

namespace launcher::catalogue {

// Holds no state of its own beyond the cache reference; the handlers do their storage work through
// metaCache.
class AppsHandler : public routing::ApiResource {
 public:
  explicit AppsHandler(const metaCache& cache) : cache_(cache) {}
  void addRoutes(routing::ApiRoutes& routes) override;

  void getApps(base::http::ResponseWriter& w, base::http::Request& r);
  void newApp(base::http::ResponseWriter& w, base::http::Request& r);
  void deleteApp(base::http::ResponseWriter& w, base::http::Request& r);

 private:
  // Borrowed, so the cache must outlive this object. It is const, yet installs and deletions go
  // through it.
  const metaCache& cache_;
};

}  // namespace launcher::catalogue

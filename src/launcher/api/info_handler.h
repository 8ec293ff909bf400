// What the launcher is: GET /zorurud/info (open) and GET /zorurud/os.
#pragma once

#include "launcher/catalogue/meta_cache.h"
#include "launcher/routing/routes.h"

namespace launcher::api {

class InfoHandler : public routing::ApiResource {
 public:
  explicit InfoHandler(const catalogue::metaCache& cache) : cache_(cache) {}
  void addRoutes(routing::ApiRoutes& routes) override;

  void getMetadata(W& w, R& r);
  void operatingSystem(W& w, R& r);

 private:
  const catalogue::metaCache& cache_;
};

}  // namespace launcher::api

// The launcher settings: GET and PUT /zorurud/settings.
#pragma once

#include "launcher/catalogue/meta_cache.h"
#include "launcher/routing/routes.h"

namespace launcher::api {

class SettingsHandler : public routing::ApiResource {
 public:
  explicit SettingsHandler(const catalogue::metaCache& cache) : cache_(cache) {}
  void addRoutes(routing::ApiRoutes& routes) override;

  void getSettings(W& w, R& r);
  void updateSettings(W& w, R& r);

 private:
  const catalogue::metaCache& cache_;
};

}  // namespace launcher::api

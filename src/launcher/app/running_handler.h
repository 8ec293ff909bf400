// The running application: GET, POST and DELETE /zorurud/running.
#pragma once

#include <memory>

#include "base/http_client.h"
#include "launcher/app/app_runs.h"
#include "launcher/app/windows.h"
#include "launcher/catalogue/meta_cache.h"
#include "launcher/routing/routes.h"

namespace launcher::app {

class RunningHandler : public routing::ApiResource {
 public:
  // cache and windows are the launcher object's and outlive the handler;
  // deploymentInfo asks the backends for their deployment settings.
  RunningHandler(std::shared_ptr<AppRuns> runs, const catalogue::metaCache& cache, Windows& windows,
                 std::shared_ptr<base::http::Client> deploymentInfo)
      : runs_(std::move(runs)), cache_(cache), windows_(windows), deploymentInfo_(std::move(deploymentInfo)) {}
  void addRoutes(routing::ApiRoutes& routes) override;

  void getActive(W& w, R& r);
  void launchApp(W& w, R& r);
  void killActive(W& w, R& r);

 private:
  std::shared_ptr<AppRuns> runs_;
  const catalogue::metaCache& cache_;
  Windows& windows_;
  std::shared_ptr<base::http::Client> deploymentInfo_;
};

}  // namespace launcher::app

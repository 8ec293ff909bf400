// The window's last calls before it closes: POST /zorurud/beforeStop and
// /zorurud/stop.
#pragma once

#include <functional>
#include <memory>

#include "base/tasks.h"
#include "launcher/app/app_runs.h"
#include "launcher/app/windows.h"
#include "launcher/catalogue/meta_cache.h"
#include "launcher/routing/routes.h"

namespace launcher::notifications {
class Service;
}

namespace launcher::api {

class LifecycleHandler : public routing::ApiResource {
 public:
  // The references are the launcher object's and outlive the handler;
  // closeListener stops the launcher's listener, if it has one.
  LifecycleHandler(std::shared_ptr<app::AppRuns> runs, app::Windows& windows, notifications::Service& notify,
                   const catalogue::metaCache& cache, std::function<void()> closeListener, base::TaskGroup& tasks)
      : runs_(std::move(runs)),
        windows_(windows),
        notify_(notify),
        cache_(cache),
        closeListener_(std::move(closeListener)),
        tasks_(tasks) {}
  void addRoutes(routing::ApiRoutes& routes) override;

  void beforeStop(W& w, R& r);
  void stop(W& w, R& r);

 private:
  std::shared_ptr<app::AppRuns> runs_;
  app::Windows& windows_;
  notifications::Service& notify_;
  const catalogue::metaCache& cache_;
  std::function<void()> closeListener_;
  base::TaskGroup& tasks_;
};

// Ends the process after flushing the log and standard streams.
[[noreturn]] void exitProcess(int code);

}  // namespace launcher::api

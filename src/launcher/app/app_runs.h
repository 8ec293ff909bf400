// The launcher's one running application as its handlers see it: at most
// one launch or stop is under way at a time, and a new run takes its
// settings from the launcher object.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "launcher/app/app_server.h"
#include "launcher/catalogue/version.h"

namespace launcher::app {

class AppRuns {
 public:
  virtual ~AppRuns() = default;
  // The running application (null when none) and its version.
  virtual std::pair<std::shared_ptr<appServer>, catalogue::IVersion> runningApp() const = 0;
  // False while an application runs or a launch or stop is under way;
  // otherwise the launch begins and lasts until finishLaunch.
  virtual bool beginLaunch() = 0;
  // Ends the launch; a non-null server runs from now on.
  virtual void finishLaunch(std::shared_ptr<appServer> server, catalogue::IVersion version) = 0;
  // {null, true} while a launch or stop is under way; else the running
  // application (its stop then lasts until finishStop), or {null, false}.
  virtual std::pair<std::shared_ptr<appServer>, bool> beginStop() = 0;
  // Ends the stop; cleared: nothing runs any more.
  virtual void finishStop(bool cleared) = 0;
  // The settings of a new run.
  virtual RunSettings nextRun() = 0;
  // The launcher's address, fixed when serving begins.
  virtual std::string baseURL() const = 0;
  // True when the launcher shows its own window rather than a browser's.
  virtual bool wails() const = 0;
};

}  // namespace launcher::app

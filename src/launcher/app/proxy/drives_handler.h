// The run's drives: /proxy/drives and /proxy/drive... join the run's
// storage accounts to its local VM's drive manager.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "launcher/app/app_routes.h"
#include "launcher/routing/reply.h"
#include "vmcontrol/drives/drivemanager/drivemanager.h"

namespace launcher::app::proxy {

class DrivesHandler : public AppResource {
 public:
  explicit DrivesHandler(appServer& run) : run_(run) {}
  void addRoutes(AppRoutes& routes) override;

 private:
  void ListStorageProviders(W& w, R& r);
  void ListDrives(W& w, R& r);
  void ListMountedDrives(W& w, R& r);
  void Mount(W& w, R& r);
  void Unmount(W& w, R& r);

  appServer& run_;
};

// The local VM's drive manager; none before the run's VM set-up.
std::shared_ptr<vmcontrol::drives::drivemanager::DriveManager> localDriveManager(appServer& run);

// The account a stored drive was mounted from: its metadata's "id" when
// that is text, else "".
std::string accountOfDrive(const vmcontrol::drives::Drive& drive);

// readJSON for bodies that may carry what must not be logged: a failure is
// logged as "error parsing request body: " and what, never with the body.
void logUnreadableBody(std::string_view what);
template <class T>
bool readBody(base::http::ResponseWriter& w, base::http::Request& r, T& out, std::string_view what) {
  if (routing::readJSON(w, r, out)) return true;
  logUnreadableBody(what);
  return false;
}

}  // namespace launcher::app::proxy

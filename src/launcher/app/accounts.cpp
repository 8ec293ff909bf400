#include "launcher/app/app_server.h"
#include "launcher/app/proxy/drives_handler.h"

namespace launcher::app {

using proxy::accountOfDrive;
using proxy::localDriveManager;

base::Status appServer::forgetUser(const std::string& id) {
  if (auto dm = localDriveManager(*this)) {
    auto drives = dm->GetDrives();
    if (!drives)
      return base::fail(base::Error::wrapped_as("could not get drives of the user " + drives.error().text(), drives.error()));
    // The computer's own drives have no account and never match; a drive
    // that cannot be deleted stays listed, and the account still goes.
    for (const auto& drive : *drives)
      if (!id.empty() && accountOfDrive(drive) == id) (void)dm->DeleteDrive(drive.ID);
  }
  oauthManager->RemoveUser(id);
  return {};
}

}  // namespace launcher::app

// The agent store behind the store interfaces of the drive and the
// access-directory managers.
#pragma once

#include <memory>

#include "vmcontrol/accessdirectories/manager.h"
#include "vmcontrol/drives/drivemanager/drivemanager.h"

namespace vmcontrol::storage {

class Store;

// The agent store seen through the interfaces of both managers.
std::shared_ptr<drives::drivemanager::DriveStore> StoreDrives(std::shared_ptr<Store> store);
std::shared_ptr<drives::drivemanager::GroupStore> StoreGroups(std::shared_ptr<Store> store);
std::shared_ptr<accessdirectories::AccessDirectoryStore> StoreAccessDirectories(std::shared_ptr<Store> store);
std::shared_ptr<accessdirectories::UserManager> StoreUsers(std::shared_ptr<Store> store);

}  // namespace vmcontrol::storage

// The managers behind the request handlers, by the names the handlers use.
#pragma once

#include "vmcontrol/accessdirectories/manager.h"
#include "vmcontrol/drives/drivemanager/drivemanager.h"
#include "vmcontrol/fs/drive_fs_service.h"

namespace vmcontrol::handlers {

using drives::drivemanager::AttachDriveParams;
using drives::drivemanager::DetachDriveParams;
using drives::drivemanager::DriveManager;
using drives::drivemanager::DrivePtr;

using accessdirectories::AccessDirectoriesManager;
using accessdirectories::CreateAccessDirectoryParams;
using accessdirectories::DeleteAccessDirectoryParams;
using accessdirectories::ListAccessDirectoryParams;
using accessdirectories::RefreshPermissionsParams;
using accessdirectories::UpdateAccessDirectoryParams;
using accessdirectories::UserAccessDirectory;

using fs::FileSystem;
using fs::FileParams;

}  // namespace vmcontrol::handlers

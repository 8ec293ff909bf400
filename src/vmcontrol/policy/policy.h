// The path checks the "fs" and "accessDirectories" services run on a
// request's drive-relative path before dispatching it: clients never reach
// the agent's hidden per-drive folder ".morvane", and the root of the home
// drive never becomes an access directory.
//
// The checks of the text are pure functions of their arguments. The "fs"
// service also decides on where a path leads: the resolved check follows
// every link as the file call would and refuses a path that ends in any
// drive's protected folder, whatever the text says. Safe from any thread;
// the resolved check and the later call are not atomic.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/paths/host_path.h"
#include "vmcontrol/drives/drive.h"

namespace vmcontrol::drives::drivemanager {
class DriveManager;
}

namespace vmcontrol::policy {

// Where the paths of requests lead on this computer.
class PathResolver {
 public:
  virtual ~PathResolver() = default;
  // The host path that the drive-relative path of driveID names with every
  // link followed (the last element's too when followLast); nothing when
  // the drive is unknown or its files are not on this computer.
  virtual base::Result<std::optional<std::string>> Resolve(const std::string& driveID, const std::string& path,
                                                           bool followLast) = 0;
  // True when a resolved path is a drive's protected folder or lies in one.
  virtual bool Protected(std::string_view resolved) = 0;
};

// Drives from drives, host folders from mapper; every drive letter of
// mapper has its protected folder at its root.
std::shared_ptr<PathResolver> NewPathResolver(std::shared_ptr<drives::drivemanager::DriveManager> drives,
                                              platform::paths::HostPathMapper mapper);

// True when target may act on path of driveID as resolved: "list_dir" may
// look into the protected folders; any other target is refused a path that
// leads into one, and a path whose way can't be followed (a loop of links,
// an element that can't be looked up).
bool CheckResolvedPathForFs(PathResolver& resolver, const std::string& driveID, const std::string& path,
                            bool followLast, std::string_view target);

// True when target may act on path; only "list_dir" may look into the
// hidden folder. A path holding a NUL byte is refused: the system would
// end it there, after the pattern was matched. The drive ID is not
// consulted.
bool CheckPermissionForFs(std::string_view driveID, std::string_view path, std::string_view target);

// True when target may act on path of drive. "list", "delete", "update" and
// "refreshPermissions" always may; on the home drive the other targets are
// kept from the hidden folder and from the drive's root, and no target but
// those four takes a path holding a NUL byte.
bool CheckPermissionForAccessDirectories(std::string_view driveID, std::string_view path, const drives::Drive& drive,
                                         std::string_view target);

}  // namespace vmcontrol::policy

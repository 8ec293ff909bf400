// The computer's own drives as agent drives, and the owner's "Home" access
// directory.
//
// Logical drives are the letters of the path mapper; a drive's volume facts
// come from the file system that holds its folder. IDs are SHA-256
// thumbprints of the Windows paths, so they stay the same across
// refreshes. Log lines go to the launcher's log.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentcore/users/users.h"
#include "base/error.h"
#include "vmcontrol/accessdirectories/access_directory.h"
#include "vmcontrol/drives/drive.h"

namespace vmcontrol::drives::drivemanager {
class DriveManager;
}
namespace vmcontrol::storage {
class Store;
}

namespace localdrives {

struct VolumeInformation {
  std::string VolumeName;
  uint32_t VolumeSerialNumber = 0;
  uint32_t MaximumComponentLength = 0;
  uint32_t FileSystemFlags = 0;
  std::string FileSystemName;
};
inline constexpr uint32_t FILE_READ_ONLY_VOLUME = 0x80000;

// The logical drives and their volumes (the platform's in the agent).
class Volumes {
 public:
  virtual ~Volumes() = default;
  // Root paths like "C:\", in letter order.
  virtual base::Result<std::vector<std::string>> GetLogicalDriveStrings() = 0;
  virtual base::Result<VolumeInformation> GetVolumeInformation(const std::string& rootPath) = 0;
};
// Drive letter -> host folder: the agent's default is C: for "/".
using LetterTable = std::map<char, std::string>;
LetterTable DefaultLetters();
// The table's letters; volume facts from statvfs and the mount table
// (file system type as the format, "ro" or a read-only file system as the
// read-only bit), labels from the links of the by-label folder.
std::shared_ptr<Volumes> HostVolumes(LetterTable letters, std::string mountsFile = "/proc/self/mounts",
                                     std::string byLabelDir = "/dev/disk/by-label");

// What SetupHomePlace needs of the agent store.
class HomeStore {
 public:
  virtual ~HomeStore() = default;
  virtual base::Result<std::vector<vmcontrol::drives::Drive>> GetDrives() = 0;
  virtual base::Result<vmcontrol::accessdirectories::AccessDirectory> GetAccessDirectoryByID(const std::string& id) = 0;
  // Inserts the directory; fails where one of its ID or folder is stored.
  virtual base::Status CreateAccessDirectory(vmcontrol::accessdirectories::AccessDirectory dir) = 0;
  // Leaves a stored directory of the same drive, name and path as it is,
  // else inserts the directory.
  virtual base::Status CreateOrUpdateAccessDirectory(vmcontrol::accessdirectories::AccessDirectory dir) = 0;
};

// The current user's home folder in Windows form: USERPROFILE, else HOME
// (a host path, converted by the mapper's letters); "" when unknown.
using HomeFolderFn = std::function<base::Result<std::string>()>;
HomeFolderFn HomeFolderFromEnvironment(LetterTable letters);
// The agent store as a HomeStore.
std::shared_ptr<HomeStore> StoreHome(std::shared_ptr<vmcontrol::storage::Store> store);

base::Result<std::string> computeDriveThumbprint(const std::string& text);

// Replaces every native drive of the manager by a fresh set.
base::Status RefreshDriveInformation(vmcontrol::drives::drivemanager::DriveManager& driveManager, Volumes& volumes);
// Creates the owner's "Home" access directory when none of its ID is
// stored, else updates the stored one's drive and path.
base::Status SetupHomePlace(HomeStore& store, const agentcore::users::UserInfo& owner, const HomeFolderFn& home);

}  // namespace localdrives

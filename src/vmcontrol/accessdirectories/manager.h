// Access directories: named folders of agent drives with an ACL, kept in
// the agent store, applied to their folders through the drive's file
// operator and published as links under c:/accessDirectories.
//
// The manager keeps no state of its own. Work it starts in the background
// (links, permission refreshes, resets) is not awaited by the operation
// that starts it; the manager joins those tasks when it is destroyed, and
// their failures are only logged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentcore/acls/acls.h"
#include "agentcore/users/users.h"
#include "base/error.h"
#include "base/json_record.h"
#include "platform/paths/host_path.h"
#include "vmcontrol/accessdirectories/access_directory.h"
#include "vmcontrol/drives/drive.h"

namespace vmcontrol::drives::drivemanager {
class DriveManager;
}

namespace vmcontrol::accessdirectories {

// A directory as one user sees it: every field of the directory at the
// same level, and the user's effective rights.
struct UserAccessDirectory {
  std::string ID;                                   // "id"
  std::string Name;                                 // "name"
  std::string DriveID;                              // "driveID"
  std::string Path;                                 // "path"
  std::string ACLID;                                // not on the wire
  agentcore::acls::ACL ACL;                         // "acl"
  bool UserHome = false;                            // "userHome"
  std::chrono::system_clock::time_point CreatedAt;  // "createdAt"
  std::chrono::system_clock::time_point UpdatedAt;  // "updatedAt"
  agentcore::acls::Permission UserPerms = 0;        // "userPerms"

  AccessDirectory Directory() const;
};
ZR_JSON_FIELDS(UserAccessDirectory, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(DriveID, "driveID"),
               ZR_FIELD(Path, "path"), ZR_FIELD(ACL, "acl"), ZR_FIELD(UserHome, "userHome"),
               ZR_FIELD(CreatedAt, "createdAt"), ZR_FIELD(UpdatedAt, "updatedAt"),
               ZR_FIELD(UserPerms, "userPerms"))

struct ListAccessDirectoryParams {
  std::string UserID;  // "userID": "" lists every directory
};
ZR_JSON_FIELDS(ListAccessDirectoryParams, ZR_FIELD(UserID, "userID"))

struct CreateAccessDirectoryParams {
  std::string DriveID;  // "driveID"
  std::string Path;     // "path"
  std::string Name;     // "name"
  bool UserHome = false;  // "userHome"
  agentcore::acls::ACL ACL;  // "acl"
};
ZR_JSON_FIELDS(CreateAccessDirectoryParams, ZR_FIELD(DriveID, "driveID"), ZR_FIELD(Path, "path"),
               ZR_FIELD(Name, "name"), ZR_FIELD(UserHome, "userHome"), ZR_FIELD(ACL, "acl"))

struct UpdateAccessDirectoryParams {
  std::string AccessDirectoryID;  // "id"
  std::string Name;               // "name": "" leaves it
  std::optional<agentcore::acls::ACL> ACL;  // "acl": absent leaves it
};
ZR_JSON_FIELDS(UpdateAccessDirectoryParams, ZR_FIELD(AccessDirectoryID, "id"), ZR_FIELD(Name, "name"),
               ZR_FIELD(ACL, "acl"))

struct DeleteAccessDirectoryParams {
  std::string AccessDirectoryID;  // "id"
};
ZR_JSON_FIELDS(DeleteAccessDirectoryParams, ZR_FIELD(AccessDirectoryID, "id"))

struct RefreshPermissionsParams {
  std::string DriveID;  // "driveID": "" is every drive (the caller's choice of operation)
  std::string Path;     // "path"
};
ZR_JSON_FIELDS(RefreshPermissionsParams, ZR_FIELD(DriveID, "driveID"), ZR_FIELD(Path, "path"))

class AccessDirectoriesManager {
 public:
  virtual ~AccessDirectoriesManager() = default;

  // Stores the directory, then links it and refreshes its drive's
  // permissions in the background.
  virtual base::Result<AccessDirectory> CreateAccessDirectory(CreateAccessDirectoryParams params) = 0;
  virtual base::Status DeleteAccessDirectory(const DeleteAccessDirectoryParams& params) = 0;
  virtual base::Status DeleteUserHomeAccessDirectory(const std::string& userID) = 0;
  // Gives every user-home directory an owner-only ACL for the account its
  // path ends in.
  virtual base::Status FixAccessDirectories() = 0;
  virtual base::Status FixEntriesOfDeletedUser(const std::string& newOwnerID, const std::string& newOwnerName,
                                               const std::string& deletedUserID) = 0;
  virtual base::Result<std::vector<UserAccessDirectory>> GetAccessDirectories(
      const ListAccessDirectoryParams& params) = 0;
  // The deepest directory of the drive at or above path, or none.
  virtual base::Result<std::optional<AccessDirectory>> GetParentAccessDirectory(const std::string& driveID,
                                                                                const std::string& path) = 0;
  // Starts one refresh per drive and returns at once.
  virtual base::Status RefreshAllPermissions() = 0;
  // Applies the ACLs of the drive's directories at or below path, shortest
  // path first, and makes their links.
  virtual base::Status RefreshPermissions(const RefreshPermissionsParams& params) = 0;
  virtual base::Result<AccessDirectory> UpdateAccessDirectory(UpdateAccessDirectoryParams params) = 0;
};

// What the manager needs of the store (the agent store in the agent).
class AccessDirectoryStore {
 public:
  virtual ~AccessDirectoryStore() = default;
  virtual base::Result<AccessDirectory> CreateAccessDirectory(AccessDirectory dir) = 0;
  virtual base::Status DeleteAccessDirectory(const std::string& id) = 0;
  virtual base::Status DeleteHomeAccessDirectoryForUser(const std::string& userID) = 0;
  virtual base::Status FixEntriesOfDeletedUser(const std::string& newOwnerID, const std::string& newOwnerName,
                                               const std::string& deletedUserID) = 0;
  virtual base::Result<std::vector<AccessDirectory>> GetAccessDirectoriesForDrive(const std::string& driveID) = 0;
  virtual base::Result<std::vector<AccessDirectory>> GetAccessDirectoriesForUser(const std::string& userID) = 0;
  virtual base::Result<AccessDirectory> GetAccessDirectoryByID(const std::string& id) = 0;
  virtual base::Result<std::vector<AccessDirectory>> GetAllAccessDirectories() = 0;
  virtual base::Result<std::vector<agentcore::users::Group>> GetGroupsForUser(const std::string& userID) = 0;
  virtual base::Status UpdateAccessDirectoryACL(const std::string& id, agentcore::acls::ACL acl) = 0;
  virtual base::Status UpdateAccessDirectoryName(const std::string& id, const std::string& name) = 0;
};

// User and group lookups of the ACL entries.
class UserManager {
 public:
  virtual ~UserManager() = default;
  virtual base::Result<agentcore::users::Group> GetGroupByID(const std::string& id) = 0;
  virtual base::Result<agentcore::users::UserInfo> GetUserByAccountName(const std::string& accountName) = 0;
  virtual base::Result<agentcore::users::UserInfo> GetUserByID(const std::string& id) = 0;
};

// Where the links go: the folder c:/accessDirectories, reached through
// mapper (which also maps the drives' mount paths).
struct LinkEnvironment {
  platform::paths::HostPathMapper mapper = platform::paths::HostPathMapper::Default();
  std::string linkFolder = "c:/accessDirectories";
};

std::shared_ptr<AccessDirectoriesManager> NewAccessDirectoriesManager(
    agentcore::users::UserInfo owner, std::shared_ptr<AccessDirectoryStore> store,
    std::shared_ptr<drives::drivemanager::DriveManager> driveManager, std::shared_ptr<UserManager> userManager,
    LinkEnvironment env = {});

// The path forms: stored (CleanRelativePath), comparison ("/a/b/").
std::string normalizePath(const std::string& path);
// Title case by word, language-neutral rules.
std::string TitleCase(const std::string& name);

}  // namespace vmcontrol::accessdirectories

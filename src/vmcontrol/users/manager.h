// The users manager: keeps the agent's users and groups consistent in the
// agent store, in an operating-system user driver and in the listeners
// other components register.
//
// Without a driver (how this program builds it) every driver step counts as
// done, the system group list is empty, and adding a user to a group that
// does not exist, or removing one from it, succeeds without writing.
//
// Threading: operations may be called from any thread; the manager takes
// no lock of its own (the stores serialise their work). Listeners and the
// home disk path are set before requests are served. Background work runs
// on tasks the manager owns and joins before it goes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentcore/permissions/permissions.h"
#include "agentcore/users/users.h"
#include "base/error.h"
#include "base/json_record.h"
#include "vmcontrol/users/drivers/driver.h"
#include "vmcontrol/users/stores.h"

namespace vmcontrol::users {

// Called with the ID of the user or group concerned.
using Listener = std::function<base::Status(const std::string& id)>;

struct AddUserOpts {
  bool AdminAccess = false;
  bool ManagersAsAdmin = false;
  std::optional<std::vector<std::string>> CreateDirs;        // folders made in each new home
  std::optional<std::vector<std::string>> CreateHiddenDirs;  // folders made and hidden there
  int64_t PasswordLength = 0;                                // outside 1..64: 32
  // How long SyncUsers waits before it asks the driver a second time.
  std::chrono::milliseconds SyncRetryDelay{5000};
};

struct RegisterUserParams {
  std::string ID;                       // "id"
  base::Bytes PublicKeyDER;             // "publicKeyDER"
  std::string AccountName;              // "accountName"
  std::string FullName;                 // "fullName"
  agentcore::permissions::Role Role;    // "role"
  agentcore::permissions::Permission Permissions;  // "permissions"
};
ZR_JSON_FIELDS(RegisterUserParams, ZR_FIELD(ID, "id"), ZR_FIELD(PublicKeyDER, "publicKeyDER"),
               ZR_FIELD(AccountName, "accountName"), ZR_FIELD(FullName, "fullName"), ZR_FIELD(Role, "role"),
               ZR_FIELD(Permissions, "permissions"))
struct DeleteUserParams {
  std::string ID;  // "userID"
};
ZR_JSON_FIELDS(DeleteUserParams, ZR_FIELD(ID, "userID"))
struct SetUserPermissionsParams {
  std::string ID;                       // "userID"
  agentcore::permissions::Permission Permissions;  // "permissions"
};
ZR_JSON_FIELDS(SetUserPermissionsParams, ZR_FIELD(ID, "userID"), ZR_FIELD(Permissions, "permissions"))
struct SetUserRoleParams {
  std::string ID;          // "userID"
  agentcore::permissions::Role Role;  // "role"
};
ZR_JSON_FIELDS(SetUserRoleParams, ZR_FIELD(ID, "userID"), ZR_FIELD(Role, "role"))

struct CreateGroupParams {
  std::string Name;  // "name"
};
ZR_JSON_FIELDS(CreateGroupParams, ZR_FIELD(Name, "name"))
struct DeleteGroupParams {
  std::string ID;  // "id"
};
ZR_JSON_FIELDS(DeleteGroupParams, ZR_FIELD(ID, "id"))
struct SyncGroupParams {
  std::string ID;  // "id"
};
ZR_JSON_FIELDS(SyncGroupParams, ZR_FIELD(ID, "id"))
struct ListGroupParams {
  bool All = false;    // "all"
  std::string UserID;  // "userID"
};
ZR_JSON_FIELDS(ListGroupParams, ZR_FIELD(All, "all"), ZR_FIELD(UserID, "userID"))
struct SetGroupMembersParams {
  std::string ID;                  // "id"
  std::vector<std::string> Users;  // "users"
};
ZR_JSON_FIELDS(SetGroupMembersParams, ZR_FIELD(ID, "id"), ZR_FIELD(Users, "users"))

// A value together with the error of the operation that made it: the
// value is there also when the operation failed after making it.
template <class T>
struct WithStatus {
  T value;
  base::Status status;
};

// The native groups the manager keeps itself.
inline constexpr const char* kEverybody = "Everybody";
inline constexpr const char* kNobody = "Nobody";
inline constexpr const char* kManagers = "Managers";
inline constexpr const char* kSFTPAccess = "SFTPAccess";
// The system group managers may join; never stored.
inline constexpr const char* kAdministrators = "Administrators";

class UsersManager {
 public:
  virtual ~UsersManager() = default;
  // The new group also when storing it or making its system group failed
  // (both failures joined); an empty group when it was never made (a bad or
  // taken name).
  virtual WithStatus<agentcore::users::Group> AddGroup(const CreateGroupParams& params) = 0;
  virtual base::Status AddUserToGroup(const std::string& userID, const std::string& groupName) = 0;
  virtual base::Status AddUserToSystemGroup(const std::string& userID, const std::string& groupName) = 0;
  // A fresh password, also returned when the driver failed (use it only on
  // success); empty when none could be drawn.
  virtual WithStatus<std::string> ChangePassword(const std::string& accountName) = 0;
  virtual base::Status Delete(const DeleteUserParams& params) = 0;
  virtual base::Status DeleteGroup(const DeleteGroupParams& params) = 0;
  virtual base::Result<agentcore::users::UserInfo> GetUserByAccountName(const std::string& accountName) = 0;
  virtual base::Result<agentcore::users::UserInfo> GetUserByID(const std::string& id) = 0;
  virtual base::Result<std::vector<agentcore::users::UserInfo>> List() = 0;
  virtual base::Result<std::vector<agentcore::users::Group>> ListGroups(const ListGroupParams& params) = 0;
  virtual base::Result<std::vector<std::string>> ListSystemGroups() = 0;
  virtual base::Result<agentcore::users::UserInfo> Register(const RegisterUserParams& params) = 0;
  virtual void RegisterOnGroupAdded(Listener l) = 0;
  virtual void RegisterOnGroupRemoved(Listener l) = 0;
  virtual void RegisterOnGroupUpdated(Listener l) = 0;
  virtual void RegisterOnUserAdded(Listener l) = 0;
  virtual void RegisterOnUserRemoved(Listener l) = 0;
  virtual void RegisterOnUserUpdated(Listener l) = 0;
  virtual base::Status RemoveUserFromGroup(const std::string& userID, const std::string& groupName) = 0;
  virtual void SetHomeDiskPath(const std::string& path) = 0;
  virtual base::Result<agentcore::users::Group> SetMembers(const SetGroupMembersParams& params) = 0;
  virtual base::Status SetPermissions(const SetUserPermissionsParams& params) = 0;
  virtual base::Status SetRole(const SetUserRoleParams& params) = 0;
  virtual base::Status SyncGroup(const SyncGroupParams& params) = 0;
  virtual base::Status SyncGroups() = 0;
  virtual base::Status SyncNativeGroups() = 0;
  virtual base::Status SyncUsers() = 0;
  // Joins the background tasks started so far (tests; the destructor does it too).
  virtual void Wait() = 0;
};

// driver may be null. The stores must outlive the manager.
std::unique_ptr<UsersManager> NewUsersManager(std::shared_ptr<drivers::UserManagementDriver> driver,
                                              std::shared_ptr<userStore> users, std::shared_ptr<groupStore> groups,
                                              agentcore::users::UserInfo owner, AddUserOpts options);

// The home disk path, "Users" and the account joined by "\" and cleaned.
std::string HomeFolder(const std::string& homeDiskPath, const std::string& accountName);

}  // namespace vmcontrol::users

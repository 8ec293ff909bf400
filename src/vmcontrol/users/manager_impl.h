// The one implementation of UsersManager (users: manager.cpp, groups:
// groups_manager.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agentcore/logger/logger.h"
#include "base/tasks.h"
#include "vmcontrol/users/manager.h"

namespace vmcontrol::users {

struct userManagerListeners {
  std::vector<Listener> onUserAdded, onUserUpdated, onUserRemoved, onGroupAdded, onGroupUpdated, onGroupRemoved;
};

class usersManager final : public UsersManager {
 public:
  usersManager(std::shared_ptr<drivers::UserManagementDriver> driver, std::shared_ptr<userStore> users,
               std::shared_ptr<groupStore> groups, agentcore::users::UserInfo owner, AddUserOpts options);
  ~usersManager() override { tasks_.join_all(); }

  WithStatus<agentcore::users::Group> AddGroup(const CreateGroupParams& params) override;
  base::Status AddUserToGroup(const std::string& userID, const std::string& groupName) override;
  base::Status AddUserToSystemGroup(const std::string& userID, const std::string& groupName) override;
  WithStatus<std::string> ChangePassword(const std::string& accountName) override;
  base::Status Delete(const DeleteUserParams& params) override;
  base::Status DeleteGroup(const DeleteGroupParams& params) override;
  base::Result<agentcore::users::UserInfo> GetUserByAccountName(const std::string& accountName) override {
    return users_->GetUserByAccountName(accountName);
  }
  base::Result<agentcore::users::UserInfo> GetUserByID(const std::string& id) override {
    return users_->GetUserByID(id);
  }
  base::Result<std::vector<agentcore::users::UserInfo>> List() override { return users_->GetUsers(); }
  base::Result<std::vector<agentcore::users::Group>> ListGroups(const ListGroupParams& params) override;
  base::Result<std::vector<std::string>> ListSystemGroups() override { return driver_->ListGroups(); }
  base::Result<agentcore::users::UserInfo> Register(const RegisterUserParams& params) override;
  void RegisterOnGroupAdded(Listener l) override { listeners_.onGroupAdded.push_back(std::move(l)); }
  void RegisterOnGroupRemoved(Listener l) override { listeners_.onGroupRemoved.push_back(std::move(l)); }
  void RegisterOnGroupUpdated(Listener l) override { listeners_.onGroupUpdated.push_back(std::move(l)); }
  void RegisterOnUserAdded(Listener l) override { listeners_.onUserAdded.push_back(std::move(l)); }
  void RegisterOnUserRemoved(Listener l) override { listeners_.onUserRemoved.push_back(std::move(l)); }
  void RegisterOnUserUpdated(Listener l) override { listeners_.onUserUpdated.push_back(std::move(l)); }
  base::Status RemoveUserFromGroup(const std::string& userID, const std::string& groupName) override;
  void SetHomeDiskPath(const std::string& path) override { homeDiskPath_ = path; }
  base::Result<agentcore::users::Group> SetMembers(const SetGroupMembersParams& params) override;
  base::Status SetPermissions(const SetUserPermissionsParams& params) override;
  base::Status SetRole(const SetUserRoleParams& params) override;
  base::Status SyncGroup(const SyncGroupParams& params) override;
  base::Status SyncGroups() override;
  base::Status SyncNativeGroups() override;
  base::Status SyncUsers() override;
  void Wait() override { tasks_.join_all(); }

 private:
  enum class Event { UserAdded, UserUpdated, UserRemoved, GroupAdded, GroupUpdated, GroupRemoved };
  // Calls every listener of the list in order and joins their failures.
  base::Status dispatch(Event list, const std::string& id);
  // dispatch on a task of the manager's own; the joined result is logged.
  void dispatchInBackground(Event list, std::string id);
  void createExtraFolders(const std::string& accountName);
  base::Result<agentcore::users::Group> getOrCreateGroupByName(const std::string& name);
  base::Status syncNativeGroup(const std::string& name);

  std::shared_ptr<drivers::UserManagementDriver> driver_;  // never null (a no-op driver stands in)
  std::shared_ptr<userStore> users_;
  std::shared_ptr<groupStore> groups_;
  AddUserOpts options_;
  std::string homeDiskPath_;
  agentcore::users::UserInfo owner_;
  userManagerListeners listeners_;
  base::TaskGroup tasks_;  // joined before the fields above go
};

bool IsNativeGroup(const std::string& name);

}  // namespace vmcontrol::users

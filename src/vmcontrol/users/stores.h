// What the users manager needs of the agent store: the user side and the
// group side. The agent store implements both; tests may give fakes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agentcore/permissions/permissions.h"
#include "agentcore/users/users.h"
#include "base/error.h"
#include "base/sqlite.h"

namespace vmcontrol::users {

// Column (or field) name to new value of a user change.
using UserChanges = std::map<std::string, base::sqlite::Value>;

class userStore {
 public:
  virtual ~userStore() = default;
  virtual base::Status AddUser(agentcore::users::UserInfo& user) = 0;
  virtual base::Result<std::vector<agentcore::users::UserInfo>> GetAllUsers() = 0;
  virtual base::Result<std::vector<agentcore::users::UserInfo>> GetManagers() = 0;
  virtual base::Result<agentcore::users::UserInfo> GetUserByAccountName(const std::string& accountName) = 0;
  virtual base::Result<agentcore::users::UserInfo> GetUserByID(const std::string& id) = 0;
  virtual base::Result<std::vector<agentcore::users::UserInfo>> GetUsers() = 0;
  virtual base::Result<std::vector<agentcore::users::UserInfo>> GetUsersByID(const std::vector<std::string>& ids,
                                                                             bool strict) = 0;
  virtual base::Status ModifyUser(const std::string& id, const UserChanges& changes) = 0;
  virtual base::Status RemoveUser(const std::string& id) = 0;
  virtual base::Status SetUserPermissions(const std::string& id, agentcore::permissions::Permission perms) = 0;
  virtual base::Status SetUserRole(const std::string& id, agentcore::permissions::Role role) = 0;
};

class groupStore {
 public:
  virtual ~groupStore() = default;
  virtual base::Status AppendGroupMembers(const std::string& groupID,
                                          const std::vector<agentcore::users::UserInfo>& users) = 0;
  virtual base::Status CreateGroup(agentcore::users::Group& group) = 0;
  virtual base::Status DeleteGroup(const std::string& groupID) = 0;
  virtual base::Status DeleteGroupMembers(const std::string& groupID,
                                          const std::vector<agentcore::users::UserInfo>& users) = 0;
  virtual base::Result<std::vector<agentcore::users::Group>> GetAllGroups() = 0;
  virtual base::Result<agentcore::users::Group> GetGroupByID(const std::string& groupID) = 0;
  // No group and success when no group has the name.
  virtual base::Result<std::optional<agentcore::users::Group>> GetGroupByName(const std::string& name) = 0;
  virtual base::Result<std::vector<agentcore::users::Group>> GetGroupsForUser(const std::string& userID) = 0;
  virtual base::Status ReplaceGroupMembers(const std::string& groupID,
                                           const std::vector<agentcore::users::UserInfo>& users) = 0;
};

}  // namespace vmcontrol::users

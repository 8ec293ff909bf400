// The operating-system user and group driver the users manager calls.
//
// Account and group names are the system's names; numeric identifiers are
// the decimal text of users::GetLinuxID. This program has no
// implementation: the users manager is built without one.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vmcontrol::users::drivers {

class UserManagementDriver {
 public:
  virtual ~UserManagementDriver() = default;
  virtual base::Status AddGroup(const std::string& gid, const std::string& name) = 0;
  virtual base::Status AddMemberToGroup(const std::string& account, const std::string& group) = 0;
  virtual base::Status AddUser(const std::string& uid, const std::string& account, const std::string& fullName,
                               const std::string& homeFolder) = 0;
  virtual base::Status ChangePassword(const std::string& account, const std::string& password) = 0;
  virtual base::Status DeleteGroup(const std::string& name) = 0;
  virtual base::Status DeleteMemberFromGroup(const std::string& account, const std::string& group) = 0;
  virtual base::Status DeleteUser(const std::string& account) = 0;
  virtual base::Result<std::vector<std::string>> ListGroups() = 0;
  // The group's members become exactly these accounts.
  virtual base::Status SetMembersForGroup(const std::vector<std::string>& accounts, const std::string& group) = 0;
};

}  // namespace vmcontrol::users::drivers

// The "um" service: list, register and delete agent users, change their
// permissions and role, and change the caller's own password. A new user
// gets a home access directory on the primary drive; a removed user's home
// goes with it.
//
// Threading: one worker thread runs every request of every connection, one
// at a time in arrival order; Handle blocks its caller until the worker has
// taken the request. The destructor stops the worker and joins it and the
// home-directory tasks.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/tasks.h"
#include "vmcontrol/connection/connection.h"
#include "vmcontrol/handlers/documentation.h"
#include "vmcontrol/handlers/managers.h"
#include "vmcontrol/handlers/method_table.h"
#include "vmcontrol/users/manager.h"

namespace vmcontrol::handlers {

struct changeOwnPasswordResponse {
  std::string UserID;       // "userID"
  std::string AccountName;  // "accountName"
  std::string Password;     // "password"
};
ZR_JSON_FIELDS(changeOwnPasswordResponse, ZR_FIELD(UserID, "userID"), ZR_FIELD(AccountName, "accountName"),
               ZR_FIELD(Password, "password"))

struct fixUserHomesRequest {
  std::string UserID;  // "userID"
};
ZR_JSON_FIELDS(fixUserHomesRequest, ZR_FIELD(UserID, "userID"))

class UserManagementHandler : public connection::Handler {
 public:
  // owner is the shared owner record; the managers must outlive the handler.
  UserManagementHandler(std::shared_ptr<const agentcore::users::UserInfo> owner,
                        std::shared_ptr<AccessDirectoriesManager> accessDirectories,
                        std::shared_ptr<DriveManager> drives, std::shared_ptr<users::UsersManager> usersManager);
  ~UserManagementHandler() override;

  void Handle(connection::Request request) override;
  std::vector<std::string> Methods() override { return methods_.Methods(); }
  DocumentationMap Documentation() const { return methods_.Documentation(); }
  // Joins the home-directory tasks started so far (tests).
  void Wait();
  // Stops the worker (later requests answer "service-unavailable") and
  // joins it, the users manager's listeners and the home-directory tasks.
  void Stop();

 private:
  std::vector<MethodRow> rows();
  base::Result<agentcore::users::UserInfo> registerUser(const connection::Request& r, users::RegisterUserParams& req);
  base::Status deleteUser(const connection::Request& r, const users::DeleteUserParams& req);
  base::Result<agentcore::users::UserInfo> setPerms(const connection::Request& r, users::SetUserPermissionsParams& req);
  base::Result<agentcore::users::UserInfo> setRole(const connection::Request& r, const users::SetUserRoleParams& req);
  base::Result<changeOwnPasswordResponse> changeOwnPassword(const connection::Request& r);
  base::Status onUserRemoved(const std::string& userID);

  const std::shared_ptr<const agentcore::users::UserInfo> owner_;
  const std::shared_ptr<AccessDirectoriesManager> accessDirectoriesManager_;
  const std::shared_ptr<DriveManager> drivesManager_;
  const std::shared_ptr<users::UsersManager> usersManager_;
  const MethodTable methods_;
  base::Channel<connection::Request> requestQueue_{0};
  base::TaskGroup homeTasks_;
  std::mutex stopMu_;
  std::thread worker_;  // joined under stopMu_
};

std::shared_ptr<UserManagementHandler> NewUserManagementHandler(
    std::shared_ptr<const agentcore::users::UserInfo> owner,
    std::shared_ptr<AccessDirectoriesManager> accessDirectories, std::shared_ptr<DriveManager> drives,
    std::shared_ptr<users::UsersManager> usersManager);

}  // namespace vmcontrol::handlers

#include "vmcontrol/handlers/um.h"

#include "agentcore/logger/logger.h"
#include "agentcore/util/errors.h"
#include "base/text.h"
#include "vmcontrol/handlers/caller.h"

namespace vmcontrol::handlers {
namespace {

using connection::Request;
namespace perms = permissions;

logger::Logger& log() { return logger::GetLogger(); }

// A home folder name: one path element.
bool singleElement(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

}  // namespace

UserManagementHandler::UserManagementHandler(std::shared_ptr<const users::UserInfo> owner,
                                             std::shared_ptr<AccessDirectoriesManager> accessDirectories,
                                             std::shared_ptr<DriveManager> drives,
                                             std::shared_ptr<users::UsersManager> usersManager)
    : owner_(std::move(owner)),
      accessDirectoriesManager_(std::move(accessDirectories)),
      drivesManager_(std::move(drives)),
      usersManager_(std::move(usersManager)) {
  if (auto primary = drivesManager_->GetPrimaryDrive(); primary && *primary)
    usersManager_->SetHomeDiskPath((*primary)->MountPath);
  usersManager_->RegisterOnUserRemoved([this](const std::string& id) { return onUserRemoved(id); });
  worker_ = std::thread([this] {
    while (auto r = requestQueue_.recv()) serve(*r);
  });
}

UserManagementHandler::~UserManagementHandler() { Stop(); }

void UserManagementHandler::Stop() {
  requestQueue_.close();
  {
    std::lock_guard lock(stopMu_);
    if (worker_.joinable()) worker_.join();
  }
  // Removal listeners call back into this handler.
  usersManager_->Wait();
  homeTasks_.join_all();
}

void UserManagementHandler::Wait() { homeTasks_.join_all(); }

std::shared_ptr<UserManagementHandler> NewUserManagementHandler(
    std::shared_ptr<const users::UserInfo> owner, std::shared_ptr<AccessDirectoriesManager> accessDirectories,
    std::shared_ptr<DriveManager> drives, std::shared_ptr<users::UsersManager> usersManager) {
  return std::make_shared<UserManagementHandler>(std::move(owner), std::move(accessDirectories), std::move(drives),
                                                 std::move(usersManager));
}

std::vector<std::string> UserManagementHandler::Methods() {
  return {"list", "register", "delete", "set_perms", "set_role", "change_own_password", "fixUserHomes"};
}

DocumentationMap UserManagementHandler::Documentation() const {
  using base::msgpack::Value;
  return {
      {"list", {Value::nil(), Value::array({})}},
      {"register", {Sample(users::RegisterUserParams{}), Sample(users::UserInfo{})}},
      {"delete", {Sample(users::DeleteUserParams{}), Value::nil()}},
      {"set_perms", {Sample(users::SetUserPermissionsParams{}), Sample(users::UserInfo{})}},
      {"set_role", {Sample(users::SetUserRoleParams{}), Sample(users::UserInfo{})}},
      {"change_own_password", {Value::nil(), Sample(changeOwnPasswordResponse{})}},
      // An error value has no public fields: an empty map.
      {"fixUserHomes", {Sample(fixUserHomesRequest{}), Value::map({})}},
  };
}

void UserManagementHandler::Handle(Request request) {
  if (!requestQueue_.send(request)) request.Error(connection::ServiceUnavailable(request.Type));
}

void UserManagementHandler::serve(const Request& r) {
  const std::string& t = r.Type.Target;
  if (t == "list") {
    r.CheckPermsAndProceed(perms::PermUsers, [&] { return usersManager_->List(); });
  } else if (t == "register") {
    registerUser(r);
  } else if (t == "delete") {
    deleteUser(r);
  } else if (t == "set_perms") {
    setPerms(r);
  } else if (t == "set_role") {
    setRole(r);
  } else if (t == "change_own_password") {
    r.CheckPermsAndProceed(perms::PermUsers, [&]() -> base::Result<changeOwnPasswordResponse> {
      const auto& me = *r.Session()->User;
      log().InfoWithContext(UserContext(r), "changing password for user {}", me.AccountName);
      auto [password, st] = usersManager_->ChangePassword(me.AccountName);
      TRY(st);
      return changeOwnPasswordResponse{me.ID, me.AccountName, std::move(password)};
    });
  } else if (t == "fixUserHomes") {
    fixUserHomesRequest req;
    r.ExtractAndProceed(req, perms::PermUsers, [] { return base::Status{}; });
  } else if (t == "documentation") {
    r.Reply(Documentation());
  } else {
    r.Error(connection::BadRequestType(r.Type));
  }
}

void UserManagementHandler::registerUser(const Request& r) {
  users::RegisterUserParams req;
  r.ExtractAndProceed(req, perms::PermUsers, [&]() -> base::Result<users::UserInfo> {
    TRY(NeedManager(r));
    log().InfoWithContext(UserContext(r), "registering user {}", req.AccountName);
    if (!singleElement(req.AccountName))
      return base::fail(util::CodedErrorf("bad-account-name", "account name {} is not a single path element",
                                          base::quote(req.AccountName)));
    auto primary = drivesManager_->GetPrimaryDrive();
    if (!primary) return base::fail(base::Error::wrap("failed to get primary drive", primary.error()));
    if (!*primary) return base::fail("no primary drive found");
    req.Permissions = req.Permissions & r.Session()->User->Permissions;
    auto user = usersManager_->Register(req);
    if (!user) return base::fail(base::Error::wrap("failed to register user", user.error()));
    CreateAccessDirectoryParams home;
    home.DriveID = (*primary)->ID;
    home.Path = "Users\\" + user->AccountName;
    home.Name = "Home of " + user->FullName;
    home.UserHome = true;
    home.ACL.Owner.ObjectTag = "UserObj";
    home.ACL.Owner.ObjectName = user->AccountName;
    home.ACL.Owner.ObjectID = user->ID;
    home.ACL.Owner.Perms = acls::AclFullControl;
    homeTasks_.spawn([this, home] {
      if (auto made = accessDirectoriesManager_->CreateAccessDirectory(home); !made)
        log().Error("failed to create user home access directory: {}", made.error().text());
    });
    return *user;
  });
}

void UserManagementHandler::deleteUser(const Request& r) {
  users::DeleteUserParams req;
  r.ExtractAndProceed(req, perms::PermUsers, [&]() -> base::Status {
    TRY(NeedManager(r));
    log().InfoWithContext(UserContext(r), "deleting user {}", req.ID);
    if (req.ID == owner_->ID) return base::fail(util::CodedErrorf("user-is-owner", "cannot delete owner"));
    return usersManager_->Delete(req);
  });
}

void UserManagementHandler::setPerms(const Request& r) {
  users::SetUserPermissionsParams req;
  r.ExtractAndProceed(req, perms::PermUsers, [&]() -> base::Result<users::UserInfo> {
    TRY(NeedManager(r));
    const auto& me = *r.Session()->User;
    if (req.ID == owner_->ID && me.ID != owner_->ID)
      return base::fail(util::CodedErrorf("user-is-owner", "cannot change role of owner"));
    log().InfoWithContext(UserContext(r), "setting permissions for user {} : {}", req.ID,
                          req.Permissions.StringSingleOrSet());
    req.Permissions = req.Permissions & me.Permissions;
    TRY(usersManager_->SetPermissions(req));
    return usersManager_->GetUserByID(req.ID);
  });
}

void UserManagementHandler::setRole(const Request& r) {
  users::SetUserRoleParams req;
  r.ExtractAndProceed(req, perms::PermUsers, [&]() -> base::Result<users::UserInfo> {
    TRY(NeedManager(r));
    if (req.ID == owner_->ID && r.Session()->User->ID != owner_->ID)
      return base::fail(util::CodedErrorf("user-is-owner", "cannot change role of owner"));
    log().InfoWithContext(UserContext(r), "setting role for user {} : {}", req.ID, req.Role.String());
    TRY(usersManager_->SetRole(req));
    return usersManager_->GetUserByID(req.ID);
  });
}

base::Status UserManagementHandler::onUserRemoved(const std::string& userID) {
  if (auto st = accessDirectoriesManager_->DeleteUserHomeAccessDirectory(userID); !st) {
    log().Warning("failed to delete access directory for user's home: {}", st.error().text());
    return base::fail(base::Error::wrap("failed to delete access directory for user's home", st.error()));
  }
  if (auto st = accessDirectoriesManager_->FixEntriesOfDeletedUser(owner_->ID, owner_->AccountName, userID); !st)
    log().Error("failed to fix owner less access directory: {}", st.error().text());
  return {};
}

}  // namespace vmcontrol::handlers

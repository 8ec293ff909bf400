/*
 * Serves agent user management from a single worker thread. Handle passes a request through the
 * queue to the worker, which dispatches it over the method table to one of the private methods;
 * those check the caller, adjust the request and leave the account work to the users manager. Home
 * directories follow separately: registration creates them in background tasks, and a removal
 * listener deletes them. Stop has to end the worker, the listeners and the tasks before the
 * handler goes, since they all use it.
 */
#include "vmcontrol/handlers/um.h"

#include "agentcore/logger/logger.h"
#include "agentcore/util/errors.h"
#include "base/text.h"
#include "vmcontrol/handlers/caller.h"

namespace vmcontrol::handlers {
namespace {

using base::msgpack::Value;
using connection::Request;
namespace perms = agentcore::permissions;

agentcore::logger::Logger& log() { return agentcore::logger::GetLogger(); }

// A home folder name: one path element.
bool singleElement(const std::string& name) {
  // Accepts "anna" or "a.b"; rejects an empty name, "..", "a/b" and "a\b". Both separators are
  // refused because the name is appended to a backslash path when the home is created.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

}  // namespace

UserManagementHandler::UserManagementHandler(std::shared_ptr<const agentcore::users::UserInfo> owner,
                                             std::shared_ptr<AccessDirectoriesManager> accessDirectories,
                                             std::shared_ptr<DriveManager> drives,
                                             std::shared_ptr<users::UsersManager> usersManager)
    : owner_(std::move(owner)),
      accessDirectoriesManager_(std::move(accessDirectories)),
      drivesManager_(std::move(drives)),
      usersManager_(std::move(usersManager)),
      methods_(rows()) {
  // The lookup can fail or find no drive. In either case the home disk path is left unset here and
  // construction goes on.
  if (auto primary = drivesManager_->GetPrimaryDrive(); primary && *primary)
    usersManager_->SetHomeDiskPath((*primary)->MountPath);
  usersManager_->RegisterOnUserRemoved([this](const std::string& id) { return onUserRemoved(id); });
  // Started in the constructor body, when the members the worker uses, the queue and the method
  // table among them, are already built. recv yields nothing once the queue is closed, which ends
  // the loop.
  worker_ = std::thread([this] {
    while (auto r = requestQueue_.recv()) methods_.Handle(*r);
  });
}

UserManagementHandler::~UserManagementHandler() { Stop(); }

void UserManagementHandler::Stop() {
  // Closing comes first: it is what lets the worker leave its loop, and the join below would
  // otherwise wait forever.
  requestQueue_.close();
  {
    // Stop may run twice, once by an explicit call and once from the destructor. The lock and the
    // joinable test let just one call join the thread.
    std::lock_guard lock(stopMu_);
    if (worker_.joinable()) worker_.join();
  }
  // Removal listeners call back into this handler.
  usersManager_->Wait();
  // Last, because the worker is what spawns these tasks through registerUser; after its join no
  // new ones can appear.
  homeTasks_.join_all();
}

void UserManagementHandler::Wait() { homeTasks_.join_all(); }

std::shared_ptr<UserManagementHandler> NewUserManagementHandler(
    std::shared_ptr<const agentcore::users::UserInfo> owner,
    std::shared_ptr<AccessDirectoriesManager> accessDirectories, std::shared_ptr<DriveManager> drives,
    std::shared_ptr<users::UsersManager> usersManager) {
  return std::make_shared<UserManagementHandler>(std::move(owner), std::move(accessDirectories), std::move(drives),
                                                 std::move(usersManager));
}

// Runs while methods_ is still being initialised, so it may capture this but must not use members
// declared after methods_. The lambdas touch the handler only when a request is served.
std::vector<MethodRow> UserManagementHandler::rows() {
  constexpr perms::Permission kUsers = perms::PermUsers;
  const Value user = Sample(agentcore::users::UserInfo{});
  return {
      Method("list", kUsers, Value::array({}), [this](const Request&) { return usersManager_->List(); }),
      Method<users::RegisterUserParams>("register", kUsers, user,
                                        [this](auto& r, auto& req) { return registerUser(r, req); }),
      Method<users::DeleteUserParams>("delete", kUsers, Value::nil(),
                                      [this](auto& r, auto& req) { return deleteUser(r, req); }),
      Method<users::SetUserPermissionsParams>("set_perms", kUsers, user,
                                              [this](auto& r, auto& req) { return setPerms(r, req); }),
      Method<users::SetUserRoleParams>("set_role", kUsers, user,
                                       [this](auto& r, auto& req) { return setRole(r, req); }),
      Method("change_own_password", kUsers, Sample(changeOwnPasswordResponse{}),
             [this](const Request& r) { return changeOwnPassword(r); }),
      // An error value has no public fields: an empty map.
      Method<fixUserHomesRequest>("fixUserHomes", kUsers, Value::map({}),
                                  [](const Request&, fixUserHomesRequest&) { return base::Status{}; }),
  };
}

void UserManagementHandler::Handle(Request request) {
  if (!requestQueue_.send(request)) request.Error(connection::ServiceUnavailable(request.Type));
}

base::Result<changeOwnPasswordResponse> UserManagementHandler::changeOwnPassword(const Request& r) {
  // The account comes from the session and the row has no payload, so a caller can change no
  // password but their own. For that reason there is no NeedManager check, unlike in the methods
  // that act on other users.
  const auto& me = *r.Session()->User;
  LogInfo(r, "changing password for user {}", me.AccountName);
  auto [password, st] = usersManager_->ChangePassword(me.AccountName);
  // On failure the error is returned here and no password goes into a reply.
  TRY(st);
  return changeOwnPasswordResponse{me.ID, me.AccountName, std::move(password)};
}

base::Result<agentcore::users::UserInfo> UserManagementHandler::registerUser(const Request& r,
                                                                             users::RegisterUserParams& req) {
  TRY(NeedManager(r));
  LogInfo(r, "registering user {}", req.AccountName);
  if (!singleElement(req.AccountName))
    return base::fail(agentcore::util::CodedErrorf("bad-account-name", "account name {} is not a single path element",
                                                   base::quote(req.AccountName)));
  // Looked up before Register, so that a missing drive fails the request before an account exists.
  // The result has two layers: an error means the lookup failed, an empty value means there is no
  // primary drive.
  auto primary = drivesManager_->GetPrimaryDrive();
  if (!primary) return base::fail(base::Error::wrap("failed to get primary drive", primary.error()));
  if (!*primary) return base::fail("no primary drive found");
  // A caller can pass on only permissions they hold. If bits 0110 are requested and the caller has
  // 0011, the new user is registered with 0010.
  req.Permissions = req.Permissions & r.Session()->User->Permissions;
  auto user = usersManager_->Register(req);
  if (!user) return base::fail(base::Error::wrap("failed to register user", user.error()));
  CreateAccessDirectoryParams home;
  home.DriveID = (*primary)->ID;
  // Built from the record Register returned, not from the request; account name "anna" gives
  // "Users\anna".
  home.Path = "Users\\" + user->AccountName;
  home.Name = "Home of " + user->FullName;
  home.UserHome = true;
  home.ACL.Owner.ObjectTag = "UserObj";
  home.ACL.Owner.ObjectName = user->AccountName;
  home.ACL.Owner.ObjectID = user->ID;
  home.ACL.Owner.Perms = agentcore::acls::AclFullControl;
  // The reply does not wait for the directory. If creation fails, the user stays registered and
  // the failure shows only in the log. The task takes its own copy of home because this call may
  // have returned by then.
  homeTasks_.spawn([this, home] {
    if (auto made = accessDirectoriesManager_->CreateAccessDirectory(home); !made)
      log().Error("failed to create user home access directory: {}", made.error().text());
  });
  return *user;
}

base::Status UserManagementHandler::deleteUser(const Request& r, const users::DeleteUserParams& req) {
  TRY(NeedManager(r));
  LogInfo(r, "deleting user {}", req.ID);
  // Applies to every caller, the owner included. The home directory is not handled here but in
  // onUserRemoved, which the constructor registered with the users manager.
  if (req.ID == owner_->ID) return base::fail(agentcore::util::CodedErrorf("user-is-owner", "cannot delete owner"));
  return usersManager_->Delete(req);
}

base::Result<agentcore::users::UserInfo> UserManagementHandler::setPerms(const Request& r,
                                                                         users::SetUserPermissionsParams& req) {
  TRY(NeedManager(r));
  const auto& me = *r.Session()->User;
  // The owner's permissions can be changed only by the owner; other managers are turned away.
  if (req.ID == owner_->ID && me.ID != owner_->ID)
    return base::fail(agentcore::util::CodedErrorf("user-is-owner", "cannot change role of owner"));
  LogInfo(r, "setting permissions for user {} : {}", req.ID,
                        req.Permissions.StringSingleOrSet());
  // Cut to the caller's own permissions, as in registerUser. The log line above therefore shows
  // the requested set, which may be larger than the one applied.
  req.Permissions = req.Permissions & me.Permissions;
  TRY(usersManager_->SetPermissions(req));
  // Read back after the change, so the reply carries the stored record and not the request's
  // values.
  return usersManager_->GetUserByID(req.ID);
}

base::Result<agentcore::users::UserInfo> UserManagementHandler::setRole(const Request& r,
                                                                        const users::SetUserRoleParams& req) {
  TRY(NeedManager(r));
  // Same rule as in setPerms: only the owner may act on the owner's record.
  if (req.ID == owner_->ID && r.Session()->User->ID != owner_->ID)
    return base::fail(agentcore::util::CodedErrorf("user-is-owner", "cannot change role of owner"));
  LogInfo(r, "setting role for user {} : {}", req.ID, req.Role.String());
  TRY(usersManager_->SetRole(req));
  return usersManager_->GetUserByID(req.ID);
}

base::Status UserManagementHandler::onUserRemoved(const std::string& userID) {
  // A failure here ends the cleanup and is reported to the users manager, so the entries below are
  // left as they are.
  if (auto st = accessDirectoriesManager_->DeleteUserHomeAccessDirectory(userID); !st) {
    log().Warning("failed to delete access directory for user's home: {}", st.error().text());
    return base::fail(base::Error::wrap("failed to delete access directory for user's home", st.error()));
  }
  // A failure in this second step is only logged, and the removal still counts as successful.
  if (auto st = accessDirectoriesManager_->FixEntriesOfDeletedUser(owner_->ID, owner_->AccountName, userID); !st)
    log().Error("failed to fix owner less access directory: {}", st.error().text());
  return {};
}

}  // namespace vmcontrol::handlers

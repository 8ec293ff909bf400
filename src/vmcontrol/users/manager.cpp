// The user side of the users manager.
#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "agentcore/util/crypto/crypto.h"
#include "agentcore/util/errors.h"
#include "vmcontrol/users/manager_impl.h"
#include "vmcontrol/util/paths.h"

namespace vmcontrol::users {

using agentcore::users::UserInfo;

namespace {

// Takes user accounts through registration, role and permission changes, password changes and
// deletion, keeping the user store, the system driver and the groups in step. Registration writes
// the store first, then the driver, the password and the groups, and leaves extra folders and
// listeners to background tasks. Role and permission changes go through the group functions, so
// membership of Managers and SFTPAccess follows them. SyncUsers hands the stored users to the
// driver again.
auto& log() { return agentcore::logger::GetLogger(); }

// Stands in when the manager has no driver: every step is done, and the
// system has no groups.
class noDriver final : public drivers::UserManagementDriver {
 public:
  base::Status AddGroup(const std::string&, const std::string&) override { return {}; }
  base::Status AddMemberToGroup(const std::string&, const std::string&) override { return {}; }
  base::Status AddUser(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  base::Status ChangePassword(const std::string&, const std::string&) override { return {}; }
  base::Status DeleteGroup(const std::string&) override { return {}; }
  base::Status DeleteMemberFromGroup(const std::string&, const std::string&) override { return {}; }
  base::Status DeleteUser(const std::string&) override { return {}; }
  // With no system groups, the name check in AddGroup finds no clash.
  base::Result<std::vector<std::string>> ListGroups() override { return std::vector<std::string>{}; }
  base::Status SetMembersForGroup(const std::vector<std::string>&, const std::string&) override { return {}; }
};

// The account name becomes a folder under "Users", so it must not climb out or nest: "bob" passes,
// while "..", "a/b" and "a\b" are refused. Both separators count, since paths here come in either
// form.
bool singleComponent(const std::string& account) {
  return account != "." && account != ".." && account.find_first_of("\\/") == std::string::npos;
}

// The folder on this host: a rooted Windows-form path without a volume
// ("\tmp\home\Users\bob") names the same host folder with "/".
std::string hostPath(std::string p) {
  // Only a leading backslash triggers the change; "/tmp/a\b" is left alone, as a backslash is an
  // ordinary character in such a name. The empty test must come first because front() needs a
  // character.
  if (!p.empty() && p.front() == '\\')
    for (auto& c : p)
      if (c == '\\') c = '/';
  return p;
}

}  // namespace

// For "\tmp\home" and "bob" this gives "\tmp\home\Users\bob". The stored home folder and the extra
// folders both come from here, so they agree.
std::string HomeFolder(const std::string& homeDiskPath, const std::string& accountName) {
  return util::JoinRelativePath(homeDiskPath, "Users\\" + accountName);
}

usersManager::usersManager(std::shared_ptr<drivers::UserManagementDriver> driver, std::shared_ptr<userStore> users,
                           std::shared_ptr<groupStore> groups, UserInfo owner, AddUserOpts options)
    : driver_(driver ? std::move(driver) : std::make_shared<noDriver>()),
      users_(std::move(users)),
      groups_(std::move(groups)),
      options_(std::move(options)),
      owner_(std::move(owner)) {
  // An unset length is 0 and so becomes 32; 64 is kept and 65 becomes 32. ChangePassword relies on
  // this when it casts the length to an unsigned type.
  if (options_.PasswordLength < 1 || options_.PasswordLength > 64) options_.PasswordLength = 32;
  // Both lists are filled in so that createExtraFolders can dereference them unchecked; an empty
  // list makes no folders.
  if (!options_.CreateDirs) options_.CreateDirs.emplace();
  if (!options_.CreateHiddenDirs) options_.CreateHiddenDirs.emplace();
}

std::unique_ptr<UsersManager> NewUsersManager(std::shared_ptr<drivers::UserManagementDriver> driver,
                                              std::shared_ptr<userStore> users, std::shared_ptr<groupStore> groups,
                                              UserInfo owner, AddUserOpts options) {
  return std::make_unique<usersManager>(std::move(driver), std::move(users), std::move(groups), std::move(owner),
                                        std::move(options));
}

// ---- listeners ----

base::Status usersManager::dispatch(Event list, const std::string& id) {
  // This array and the next are indexed by the numeric value of Event, so their order must match
  // each other and the enum.
  static const char* const names[] = {"userAdded", "userUpdated", "userRemoved",
                                      "groupAdded", "groupUpdated", "groupRemoved"};
  const std::vector<Listener>* all[] = {&listeners_.onUserAdded,  &listeners_.onUserUpdated,
                                        &listeners_.onUserRemoved, &listeners_.onGroupAdded,
                                        &listeners_.onGroupUpdated, &listeners_.onGroupRemoved};
  auto index = static_cast<size_t>(list);
  std::vector<base::Error> failures;
  // Listeners run one after another on the calling thread, and a failing one does not keep the
  // rest from being called.
  for (const auto& l : *all[index]) {
    auto st = l(id);
    if (st) continue;
    log().Warning("error in a {} function: {}", names[index], st.error().text());
    failures.push_back(std::move(st.error()));
  }
  if (failures.empty()) return {};
  return base::fail(base::Error::join(std::move(failures)));
}

void usersManager::dispatchInBackground(Event list, std::string id) {
  // The task owns its copy of the ID, as the caller may be gone by the time it runs. Failures
  // reach only the log.
  tasks_.spawn([this, list, id = std::move(id)] {
    if (auto st = dispatch(list, id); !st) log().Warning("{}", st.error().text());
  });
}

// ---- users ----

void usersManager::createExtraFolders(const std::string& accountName) {
  std::string home = HomeFolder(homeDiskPath_, accountName);
  auto make = [&](const std::vector<std::string>& names, bool hide) {
    for (const auto& name : names) {
      std::string path = hostPath(util::JoinRelativePath(home, name));
      struct stat st{};
      // Anything of that name counts, file or folder, and it is not hidden either.
      if (::stat(path.c_str(), &st) == 0) continue;  // there already: left as it is
      // Makes only the last level, so the parent must exist; otherwise this fails, is logged, and
      // the next name is tried.
      if (::mkdir(path.c_str(), 0750) != 0) {
        log().Error("failed to create directory {}: {}", path, std::strerror(errno));
        continue;
      }
      if (!hide) continue;
      if (auto hidden = util::HideFile(path); !hidden)
        log().Error("failed to hide directory {}: {}", path, hidden.error().text());
    }
  };
  make(*options_.CreateHiddenDirs, true);
  make(*options_.CreateDirs, false);
}

base::Result<UserInfo> usersManager::Register(const RegisterUserParams& params) {
  if (params.PublicKeyDER.empty()) return base::fail("public key is empty");
  if (params.ID.empty()) return base::fail(agentcore::util::CodedErrorf("bad-payload", "no ID specified"));
  // Checked before the name is stored or built into a path.
  if (!singleComponent(params.AccountName))
    return base::fail(agentcore::util::CodedErrorf("bad-payload", "account name {:?} is not a single path component",
                                                   params.AccountName));
  UserInfo user;
  user.ID = params.ID;
  user.PublicKeyDER = params.PublicKeyDER;
  user.Role = params.Role;
  user.Permissions = params.Permissions;
  user.AccountName = params.AccountName;
  user.FullName = params.FullName;
  user.HomeFolder = HomeFolder(homeDiskPath_, params.AccountName);
  // The store comes first: if it refuses the user, nothing has reached the driver.
  TRY(users_->AddUser(user));

  // A driver failure is logged and registration goes on; SyncUsers can add the account to the
  // system later.
  if (auto st = driver_->AddUser(std::to_string(user.UID()), user.AccountName, user.FullName, user.HomeFolder); !st)
    log().Error("failed to add user to system: {}", st.error().text());
  // A failure here ends registration with the user already stored, before any group, folder or
  // event.
  TRY(ChangePassword(user.AccountName).status);  // the password itself is dropped
  // Group failures from here on are only warnings. SyncNativeGroups works out these stored
  // memberships again from the user store.
  if (auto st = AddUserToGroup(user.ID, kEverybody); !st)
    log().Warning("failed to add user to everybody group: {}", st.error().text());
  if (params.Role == agentcore::permissions::RoleManager) {
    if (auto st = AddUserToGroup(user.ID, kManagers); !st)
      log().Warning("failed to add user to manager group: {}", st.error().text());
    // Needs both options and PermSudo. The driver is called directly because Administrators has no
    // stored group for AddUserToGroup to find.
    if (options_.AdminAccess && options_.ManagersAsAdmin && params.Permissions.Has(agentcore::permissions::PermSudo))
      if (auto st = driver_->AddMemberToGroup(user.AccountName, kAdministrators); !st)
        log().Warning("failed to add user to {} group: {}", kAdministrators, st.error().text());
  }
  if (params.Permissions.Has(agentcore::permissions::PermSFTP))
    if (auto st = AddUserToGroup(user.ID, kSFTPAccess); !st)
      log().Warning("failed to add user to SFTP group: {}", st.error().text());

  // Folders and event are separate tasks with no order between them, so a listener may run before
  // the folders exist.
  tasks_.spawn([this, account = user.AccountName] { createExtraFolders(account); });
  dispatchInBackground(Event::UserAdded, user.ID);
  return user;
}

base::Status usersManager::Delete(const DeleteUserParams& params) {
  // Read before removal, because the driver needs the account name and the caller gives only an
  // ID.
  TRY_ASSIGN(UserInfo user, users_->GetUserByID(params.ID));
  TRY(users_->RemoveUser(user.ID));
  TRY(driver_->DeleteUser(user.AccountName));
  dispatchInBackground(Event::UserRemoved, user.ID);
  return {};
}

base::Status usersManager::SetPermissions(const SetUserPermissionsParams& params) {
  // Permissions are stored first, and a failure there leaves the groups alone. The SFTPAccess
  // change that follows can fail without failing the call.
  TRY(users_->SetUserPermissions(params.ID, params.Permissions));
  if (params.Permissions.Has(agentcore::permissions::PermSFTP)) {
    if (auto st = AddUserToGroup(params.ID, kSFTPAccess); !st)
      log().Warning("failed to add user to SFTP group: {}", st.error().text());
  } else if (auto st = RemoveUserFromGroup(params.ID, kSFTPAccess); !st) {
    log().Warning("failed to remove user from SFTP group: {}", st.error().text());
  }
  return {};
}

base::Status usersManager::SetRole(const SetUserRoleParams& params) {
  TRY_ASSIGN(UserInfo user, users_->GetUserByID(params.ID));
  // Membership of Managers changes before the role is written, so a failure here returns with the
  // stored role as it was. Any role other than manager takes the user out of the group.
  if (params.Role == agentcore::permissions::RoleManager) {
    TRY(AddUserToGroup(user.ID, kManagers));
  } else {
    TRY(RemoveUserFromGroup(user.ID, kManagers));
  }
  dispatchInBackground(Event::UserUpdated, user.ID);
  return users_->SetUserRole(user.ID, params.Role);
}

WithStatus<std::string> usersManager::ChangePassword(const std::string& accountName) {
  // Drawn uniformly from the 62 letters and digits by the secure source.
  auto password = agentcore::util::crypto::RandomAlphanumericString(static_cast<size_t>(options_.PasswordLength));
  if (!password) return {{}, base::fail(std::move(password.error()))};
  // The driver must see the password before it is moved into the result below.
  auto st = driver_->ChangePassword(accountName, *password);
  return {std::move(*password), std::move(st)};
}

base::Status usersManager::SyncUsers() {
  TRY_ASSIGN(auto all, users_->GetAllUsers());
  std::vector<base::Error> failures;
  // A copy, because the record may be replaced by the one read again below.
  for (auto user : all) {
    log().Info("Syncing user {}", user.AccountName);
    // Only an empty home folder is filled in; one already stored is kept, even if the home disk
    // path has changed since.
    if (user.HomeFolder.empty()) {
      if (auto st = users_->ModifyUser(user.ID, {{"home_folder", HomeFolder(homeDiskPath_, user.AccountName)}}); !st) {
        failures.push_back(std::move(st.error()));
        continue;
      }
      // Read again so that the driver gets the record as the store now holds it.
      auto reread = users_->GetUserByID(user.ID);
      if (!reread) {
        failures.push_back(std::move(reread.error()));
        continue;
      }
      user = std::move(*reread);
    }
    auto add = [&] {
      return driver_->AddUser(std::to_string(user.UID()), user.AccountName, user.FullName, user.HomeFolder);
    };
    if (add()) continue;
    // Blocks the calling thread. With the default 5000 ms, ten users that fail the first time add
    // 50 seconds.
    std::this_thread::sleep_for(options_.SyncRetryDelay);
    // Only the second failure is reported; the first error is dropped.
    if (auto st = add(); !st) failures.push_back(std::move(st.error()));
  }
  if (failures.empty()) return {};
  return base::fail(base::Error::join(std::move(failures)));
}

}  // namespace vmcontrol::users

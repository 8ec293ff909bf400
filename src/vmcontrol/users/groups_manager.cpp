// The group side of the users manager and its native groups.

#include <mutex>

#include <fmt/format.h>

#include "agentcore/util/errors.h"
#include "base/tasks.h"
#include "vmcontrol/users/manager_impl.h"

namespace vmcontrol::users {

using agentcore::users::Group;
using agentcore::users::NewGroup;
using agentcore::users::UserInfo;
using agentcore::users::ValidateGroupName;

namespace {

// Carries group changes to the group store, the operating-system driver and the listeners, which
// are told from a background task and get only the group's ID. Creating and deleting run the store
// and driver steps side by side, while membership edits write the store first and reach the driver
// only if that worked. The sync functions push stored groups to the driver again, and the native
// groups first have their membership worked out afresh from the user store. Native groups can be
// neither deleted nor given a member list by callers.
auto& log() { return agentcore::logger::GetLogger(); }

base::Error wrapf(std::string context, base::Error cause) { return base::Error::wrap(context, std::move(cause)); }

// The driver knows members by account name, not by ID. Order and duplicates are kept, and an empty
// list stays empty, which tells SetMembersForGroup to clear the group.
std::vector<std::string> accountsOf(const std::vector<UserInfo>& users) {
  std::vector<std::string> out;
  for (const auto& u : users) out.push_back(u.AccountName);
  return out;
}

// Runs the store step and the driver step at once and waits for both; the
// failures come back in the order they arrived.
std::vector<base::Error> bothAtOnce(const std::function<base::Status()>& storeStep,
                                    const std::function<base::Status()>& driverStep) {
  // Guards the failure list, since both steps may fail at the same moment.
  std::mutex mu;
  std::vector<base::Error> failures;
  auto run = [&](const std::function<base::Status()>& step) {
    auto st = step();
    if (st) return;
    std::lock_guard lock(mu);
    failures.push_back(std::move(st.error()));
  };
  // The group joins the first step also when the second cannot start.
  base::TaskGroup steps;
  // Both tasks refer to this frame's locals and to the caller's lambdas, so the join below must
  // finish before anything here goes out of scope.
  steps.spawn([&] { run(storeStep); });
  steps.spawn([&] { run(driverStep); });
  steps.join_all();
  return failures;
}

// No failures means success, so callers can return this directly after bothAtOnce or a loop that
// collects errors.
base::Status joined(std::vector<base::Error> failures) {
  if (failures.empty()) return {};
  return base::fail(base::Error::join(std::move(failures)));
}

}  // namespace

// The match is exact, including case: "Managers" is native, "managers" is not. Administrators is
// not in the list because it is never a stored group.
bool IsNativeGroup(const std::string& name) {
  return name == kEverybody || name == kNobody || name == kManagers || name == kSFTPAccess;
}

// All takes precedence; UserID is then ignored.
base::Result<std::vector<Group>> usersManager::ListGroups(const ListGroupParams& params) {
  if (params.All) return groups_->GetAllGroups();
  return groups_->GetGroupsForUser(params.UserID);
}

// The name is validated and compared with the system's groups before anything is written, so these
// early returns leave the store and the system unchanged.
WithStatus<Group> usersManager::AddGroup(const CreateGroupParams& params) {
  auto none = [](base::Error e) { return WithStatus<Group>{{}, base::fail(std::move(e))}; };
  if (auto st = ValidateGroupName(params.Name); !st) return none(std::move(st.error()));
  auto system = driver_->ListGroups();
  if (!system) return none(std::move(system.error()));
  for (const auto& name : *system)
    if (name == params.Name)
      return none(agentcore::util::CodedErrorf("group-exists", "group with same name already exists in system"));
  auto group = NewGroup(params.Name);
  if (!group) return none(std::move(group.error()));
  // Both steps read the group by reference, so it must stay in place until they are joined; it is
  // moved out only in the return statement.
  auto failures = bothAtOnce([&] { return groups_->CreateGroup(*group); },
                             [&] { return driver_->AddGroup(std::to_string(group->GID()), group->Name); });
  // Sent whatever the two steps returned, and before the return statement moves the group, because
  // the ID is still read here.
  dispatchInBackground(Event::GroupAdded, group->ID);
  return {std::move(*group), joined(std::move(failures))};
}

base::Status usersManager::DeleteGroup(const DeleteGroupParams& params) {
  // The caller gives only an ID, but the native check and the driver both need the name, so the
  // group is read before it is removed.
  TRY_ASSIGN(Group group, groups_->GetGroupByID(params.ID));
  if (IsNativeGroup(group.Name)) return base::fail(fmt::format("cannot delete native group {}", group.Name));
  // Each step logs its own failure, because the joined error is in order of arrival and does not
  // say which side failed.
  auto failures = bothAtOnce(
      [&]() -> base::Status {
        auto st = groups_->DeleteGroup(group.ID);
        if (!st) log().Error("error deleting group from database: {}", st.error().text());
        return st;
      },
      [&]() -> base::Status {
        auto st = driver_->DeleteGroup(group.Name);
        if (!st) log().Error("error deleting group from system: {}", st.error().text());
        return st;
      });
  dispatchInBackground(Event::GroupRemoved, group.ID);
  return joined(std::move(failures));
}

base::Result<Group> usersManager::SetMembers(const SetGroupMembersParams& params) {
  TRY_ASSIGN(Group group, groups_->GetGroupByID(params.ID));
  if (IsNativeGroup(group.Name)) return base::fail(fmt::format("cannot modify native group {}", group.Name));
  TRY_ASSIGN(auto members, users_->GetUsersByID(params.Users, true));
  // The store goes first: if it refuses, the system group is untouched. A driver failure after it
  // returns with the stored members already replaced and no event sent.
  TRY(groups_->ReplaceGroupMembers(group.ID, members));
  TRY(driver_->SetMembersForGroup(accountsOf(members), group.Name));
  dispatchInBackground(Event::GroupUpdated, group.ID);
  // Moved only after the store and the driver have used the list, so the caller gets the new
  // members and not those read at the start.
  group.Members = std::move(members);
  return group;
}

base::Status usersManager::AddUserToGroup(const std::string& userID, const std::string& groupName) {
  if (groupName == kNobody) return base::fail(fmt::format("cannot add users to {}", groupName));
  // The user is looked up before the group, so a failed user lookup is an error even when the
  // group does not exist.
  auto user = users_->GetUserByID(userID);
  if (!user) return base::fail(wrapf("failed to look up user", std::move(user.error())));
  // There are three outcomes: a failed lookup, a successful lookup that found nothing, and a
  // group. Only the first is an error.
  auto group = groups_->GetGroupByName(groupName);
  if (!group) {
    log().Warning("failed to look up {} group: {}", groupName, group.error().text());
    return base::fail(wrapf(fmt::format("failed to look up {} group", groupName), std::move(group.error())));
  }
  if (!group->has_value()) return {};  // no such group: nothing to write, nothing for the driver
  const Group& g = **group;
  if (auto st = groups_->AppendGroupMembers(g.ID, {*user}); !st)
    return base::fail(wrapf(fmt::format("failed to add user to {} group", groupName), std::move(st.error())));
  if (auto st = driver_->AddMemberToGroup(user->AccountName, groupName); !st)
    return base::fail(wrapf(fmt::format("failed to add user to {} group", groupName), std::move(st.error())));
  dispatchInBackground(Event::GroupUpdated, g.ID);
  return {};
}

// Touches only the driver: no stored group is consulted or changed and no event is sent, so it
// also works for system groups the store does not know.
base::Status usersManager::AddUserToSystemGroup(const std::string& userID, const std::string& groupName) {
  if (groupName == kNobody) return base::fail(fmt::format("cannot add users to {}", groupName));
  auto user = users_->GetUserByID(userID);
  if (!user) return base::fail(wrapf("failed to look up user", std::move(user.error())));
  if (auto st = driver_->AddMemberToGroup(user->AccountName, groupName); !st)
    return base::fail(wrapf(fmt::format("failed to add user to {} group", groupName), std::move(st.error())));
  return {};
}

base::Status usersManager::RemoveUserFromGroup(const std::string& userID, const std::string& groupName) {
  auto group = groups_->GetGroupByName(groupName);
  if (!group) {
    log().Warning("failed to sync: failed to look up {} group: {}", groupName, group.error().text());
    return base::fail(wrapf(fmt::format("failed to look up {} group", groupName), std::move(group.error())));
  }
  if (!group->has_value()) return {};  // no such group: nobody to remove
  std::string groupID = (*group)->ID;
  // Only the ID is filled in; the removal has nothing else to go by.
  UserInfo member;
  member.ID = userID;
  if (auto st = groups_->DeleteGroupMembers(groupID, {member}); !st)
    return base::fail(wrapf(fmt::format("failed to remove user from {} group", groupName), std::move(st.error())));
  // The caller has its answer once the store is written; the system side follows here and its
  // failures are only logged. Everything is captured by value because the function returns first,
  // and the manager joins its tasks before it goes, which keeps this valid.
  tasks_.spawn([this, userID, groupName, groupID] {
    auto user = users_->GetUserByID(userID);
    if (!user) {
      log().Warning("failed to sync: failed to look up user: {}", user.error().text());
    } else if (auto st = driver_->DeleteMemberFromGroup(user->AccountName, groupName); !st) {
      log().Warning("failed to sync: failed to remove user from {} group: {}", groupName, st.error().text());
    }
    // Already in the background, so dispatch is called directly. That also puts the event after
    // the driver step, whether or not that step worked.
    if (auto st = dispatch(Event::GroupUpdated, groupID); !st) log().Warning("{}", st.error().text());
  });
  return {};
}

base::Status usersManager::SyncGroup(const SyncGroupParams& params) {
  TRY_ASSIGN(Group group, groups_->GetGroupByID(params.ID));
  (void)driver_->AddGroup(std::to_string(group.GID()), group.Name);  // it may exist there already
  TRY(driver_->SetMembersForGroup(accountsOf(group.Members), group.Name));
  if (group.Name == kManagers) {
    tasks_.spawn([this, members = group.Members] {
      // Without AdminAccess the list stays empty and Administrators is cleared. With it the owner
      // is in, and ManagersAsAdmin adds the managers holding PermSudo: if ann has it and bob does
      // not, the result is the owner and ann.
      std::vector<std::string> admins;
      if (options_.AdminAccess) {
        admins.push_back(owner_.AccountName);
        if (options_.ManagersAsAdmin)
          for (const auto& m : members)
            if (m.Permissions.Has(agentcore::permissions::PermSudo)) admins.push_back(m.AccountName);
      }
      if (auto st = driver_->SetMembersForGroup(admins, kAdministrators); !st)
        log().Warning("failed to sync Managers group to Admin group: {}", st.error().text());
    });
  }
  return {};
}

base::Status usersManager::SyncGroups() {
  auto all = groups_->GetAllGroups();
  if (!all) return base::fail(wrapf("error looking up all groups", std::move(all.error())));
  std::vector<base::Error> failures;
  // One failing group does not stop the others; its name is added to the error so the joined
  // result can be read.
  for (const auto& g : *all)
    if (auto st = SyncGroup({g.ID}); !st)
      failures.push_back(wrapf(fmt::format("error syncing group {}", g.Name), std::move(st.error())));
  return joined(std::move(failures));
}

// A missing group is created in the store only, without an event; syncNativeGroup makes the system
// group afterwards.
base::Result<Group> usersManager::getOrCreateGroupByName(const std::string& name) {
  auto found = groups_->GetGroupByName(name);
  if (!found) return base::fail(wrapf("error looking up group", std::move(found.error())));
  if (found->has_value()) return std::move(**found);
  auto group = NewGroup(name);
  if (!group) return base::fail(wrapf("error creating group", std::move(group.error())));
  if (auto st = groups_->CreateGroup(*group); !st) return base::fail(wrapf("error creating group", std::move(st.error())));
  return std::move(*group);
}

base::Status usersManager::syncNativeGroup(const std::string& name) {
  TRY_ASSIGN(Group group, getOrCreateGroupByName(name));
  // Stays empty for Nobody, which matches neither branch below, so the replacement clears any
  // members it had.
  std::vector<UserInfo> members;
  if (name == kEverybody || name == kSFTPAccess) {
    auto users = name == kEverybody ? users_->GetUsers() : users_->GetAllUsers();
    if (!users) return base::fail(wrapf("error retrieving users from database", std::move(users.error())));
    // Everybody takes each user returned. SFTPAccess takes those with PermSFTP, and the owner even
    // without it.
    for (auto& u : *users)
      if (name == kEverybody || u.Permissions.Has(agentcore::permissions::PermSFTP) || u.ID == owner_.ID)
        members.push_back(std::move(u));
  } else if (name == kManagers) {
    auto managers = users_->GetManagers();
    if (!managers) return base::fail(wrapf("error retrieving managers from database", std::move(managers.error())));
    members = std::move(*managers);
  }
  if (auto st = groups_->ReplaceGroupMembers(group.ID, members); !st) {
    const char* label = name == kEverybody ? "Everybody"
                        : name == kNobody  ? "Nobody"
                        : name == kManagers ? "Manager"
                                            : "SFTP";
    return base::fail(wrapf(fmt::format("error syncing {} group membership to database", label), std::move(st.error())));
  }
  // Makes only the system group; its members reach the driver through SyncGroup.
  return driver_->AddGroup(std::to_string(group.GID()), group.Name);
}

base::Status usersManager::SyncNativeGroups() {
  std::vector<base::Error> failures;
  for (auto [name, label] : {std::pair{kEverybody, "Everybody"}, std::pair{kNobody, "Nobody"},
                             std::pair{kManagers, "Managers"}, std::pair{kSFTPAccess, "SFTP"}}) {
    if (auto st = syncNativeGroup(name); !st) {
      // Logged before the error is moved into the list, since its text is gone afterwards.
      log().Warning("error syncing {} group: {}", label, st.error().text());
      failures.push_back(std::move(st.error()));
    }
  }
  return joined(std::move(failures));
}

}  // namespace vmcontrol::users

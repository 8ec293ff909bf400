// The users manager over the agent store, with and without a driver.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/system/file_attributes.h"
#include "vmcontrol/storage/store_fixture.h"
#include "vmcontrol/users/manager.h"

namespace vmcontrol::users {

using agentcore::users::UserInfo;

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Records every call; a step named in `failing` fails once per listing.
class RecordingDriver : public drivers::UserManagementDriver {
 public:
  // Guards the members below while the manager calls in, possibly from background work. Tests set
  // `failing` and `systemGroups` without it, so they must do that while the manager is idle.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> systemGroups;
  // A multiset because repeats count: three entries of "AddUser" make the first three AddUser
  // calls fail and let the fourth pass.
  std::multiset<std::string> failing;

  // The call is recorded before the failure is decided, so failed attempts appear in `calls` too.
  // Erasing by iterator uses up one entry; erasing by value would drop all repeats at once.
  base::Status note(const std::string& call, const std::string& step) {
    std::lock_guard lock(mu);
    calls.push_back(call);
    if (auto it = failing.find(step); it != failing.end()) {
      failing.erase(it);
      return base::fail(step + " failed");
    }
    return {};
  }
  // Returns a copy taken under the lock, so a test can walk the list while the manager is still
  // adding to it.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
  base::Status AddGroup(const std::string& gid, const std::string& name) override {
    return note("AddGroup " + gid + " " + name, "AddGroup");
  }
  base::Status AddMemberToGroup(const std::string& a, const std::string& g) override {
    return note("AddMemberToGroup " + a + " " + g, "AddMemberToGroup");
  }
  base::Status AddUser(const std::string& uid, const std::string& a, const std::string& f,
                       const std::string& h) override {
    return note("AddUser " + uid + " " + a + " " + f + " " + h, "AddUser");
  }
  // Passwords are random, so the length is recorded in place of the text. That gives tests a fixed
  // string to match, such as "ChangePassword acct-boss 32".
  base::Status ChangePassword(const std::string& a, const std::string& p) override {
    return note("ChangePassword " + a + " " + std::to_string(p.size()), "ChangePassword");
  }
  base::Status DeleteGroup(const std::string& n) override { return note("DeleteGroup " + n, "DeleteGroup"); }
  base::Status DeleteMemberFromGroup(const std::string& a, const std::string& g) override {
    return note("DeleteMemberFromGroup " + a + " " + g, "DeleteMemberFromGroup");
  }
  base::Status DeleteUser(const std::string& a) override { return note("DeleteUser " + a, "DeleteUser"); }
  // Listing is neither recorded nor able to fail, so it does not disturb the call counts in the
  // tests.
  base::Result<std::vector<std::string>> ListGroups() override {
    std::lock_guard lock(mu);
    return systemGroups;
  }
  // Accounts a and b for group g are noted as "SetMembersForGroup [a,b] g", and no accounts as
  // "[]". The brackets let a test cut the list out again.
  base::Status SetMembersForGroup(const std::vector<std::string>& accounts, const std::string& g) override {
    std::string list;
    for (const auto& a : accounts) list += (list.empty() ? "" : ",") + a;
    return note("SetMembersForGroup [" + list + "] " + g, "SetMembersForGroup");
  }
};

// All managers a test makes share one store and one driver. A user registered through one is
// visible to the next, while options, home disk path and listeners belong to a single manager.
class UsersManagerTest : public storage::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    owner.ID = "owner";
    owner.AccountName = "admin";
    owner.Role = agentcore::permissions::RoleManager;
    // The owner must be stored before a manager is made with it. The call also fills in all
    // permissions on `owner` itself, which is why later tests find the owner in Managers and
    // SFTPAccess.
    ASSERT_TRUE(store->UserCreateOrUpdatePermissions(owner));
    driver = std::make_shared<RecordingDriver>();
  }
  std::unique_ptr<UsersManager> make(AddUserOpts opts = {}, bool withDriver = true) {
    // Set after the caller's options so that it wins; retries then follow at once and the tests do
    // not sleep.
    opts.SyncRetryDelay = std::chrono::milliseconds(0);
    return NewUsersManager(withDriver ? driver : nullptr, store, store, owner, opts);
  }
  // The defaults pass registration: the key bytes are arbitrary and merely not empty. An ID of "u"
  // gives the account "acct-u" and the full name "Full u".
  static RegisterUserParams params(const std::string& id, int role = 0,
                                   agentcore::permissions::Permission perms = agentcore::permissions::PermNone) {
    return {id,
            base::Bytes{1, 2, 3},
            "acct-" + id,
            "Full " + id,
            agentcore::permissions::Role(static_cast<uint8_t>(role)),
            perms};
  }
  // Reads the user without checking the result, so the ID must exist in the store.
  std::vector<std::string> groupsOf(const std::string& id) {
    std::vector<std::string> out;
    auto user = store->GetUserByID(id);
    for (const auto& g : user->Groups) out.push_back(g.Name);
    return out;
  }
  bool has(const std::string& call) {
    auto calls = driver->snapshot();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  UserInfo owner;
  std::shared_ptr<RecordingDriver> driver;
};

TEST_F(UsersManagerTest, PasswordLengths) {
  // Lengths from 1 to 64 are kept, and values outside that range fall back to 32 instead of being
  // clamped: 65 gives 32, not 64.
  for (auto [given, made] : {std::pair{0, 32}, {-1, 32}, {65, 32}, {1, 1}, {64, 64}}) {
    AddUserOpts opts;
    opts.PasswordLength = given;
    auto m = make(opts);
    auto pw = m->ChangePassword("acct");
    ASSERT_TRUE(pw.status);
    EXPECT_EQ(pw.value.size(), static_cast<size_t>(made)) << given;
    EXPECT_EQ(pw.value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
  }
  // The entry is used up by the next call, so it affects just the manager made below.
  driver->failing.insert("ChangePassword");
  // The password comes back with the driver's failure too.
  auto failed = make()->ChangePassword("acct");
  EXPECT_EQ(failed.status.error().text(), "ChangePassword failed");
  EXPECT_EQ(failed.value.size(), 32u);
}

TEST_F(UsersManagerTest, RegisterRefusals) {
  auto m = make();
  // This request lacks both the key and the ID. The error names the key, which fixes the order of
  // the two checks.
  RegisterUserParams noKey = params("");
  noKey.PublicKeyDER.clear();
  EXPECT_EQ(m->Register(noKey).error().text(), "public key is empty");
  EXPECT_EQ(m->Register(params("")).error().text(), "[bad-payload]: no ID specified");
  // The account name becomes the last part of the home folder path, so dot names and both kinds of
  // slash are refused before anything is stored.
  for (const char* account : {"..", ".", "a\\b", "a/b", "..\\x"}) {
    auto p = params("u");
    p.AccountName = account;
    auto r = m->Register(p);
    ASSERT_FALSE(r) << account;
    EXPECT_EQ(r.error().code(), "bad-payload") << account;
  }
  EXPECT_EQ(store->GetUsers()->size(), 1u);  // the owner only

  int added = 0;
  m->RegisterOnUserAdded([&](const std::string&) {
    ++added;
    return base::Status{};
  });
  auto dup = params("owner");
  auto r = m->Register(dup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "persist-failed");
  // Listeners may still be running when Register returns. Without the wait, the zero could be read
  // before a wrongly started listener had counted.
  m->Wait();
  EXPECT_EQ(added, 0);
  // The store step comes before the driver steps, so a duplicate ID leaves no trace in the system.
  EXPECT_TRUE(driver->snapshot().empty());
}

TEST_F(UsersManagerTest, RegisterJoinsNativeGroupsAndHomeFolder) {
  AddUserOpts opts;
  opts.AdminAccess = true;
  auto m = make(opts);
  // The home folder is worked out during registration, so the disk path must be set first. The
  // native groups must exist by then too, or their memberships are skipped.
  m->SetHomeDiskPath("D:\\");
  ASSERT_TRUE(m->SyncNativeGroups());
  auto boss = m->Register(params("boss", 1, agentcore::permissions::PermSudo | agentcore::permissions::PermSFTP));
  ASSERT_TRUE(boss) << boss.error().text();
  EXPECT_EQ(boss->HomeFolder, "D:\\Users\\acct-boss");
  // Everybody is joined regardless, Managers follows from role 1 and SFTPAccess from PermSFTP.
  // PermSudo adds no group in the store.
  EXPECT_THAT(groupsOf("boss"), UnorderedElementsAre("Everybody", "Managers", "SFTPAccess"));
  // The system ID is derived from the user's ID, not from the account name.
  EXPECT_TRUE(
      has(fmt::format("AddUser {} acct-boss Full boss D:\\Users\\acct-boss", agentcore::users::GetLinuxID("boss"))));
  EXPECT_TRUE(has("ChangePassword acct-boss 32"));
  EXPECT_FALSE(has("AddMemberToGroup acct-boss Administrators"));  // ManagersAsAdmin is off

  // `make` took its own copy of the options, so this change reaches the new manager and not `m`.
  // Administrators needs both options plus the manager role and PermSudo: boss2 has all of them,
  // while plain lacks the role.
  opts.ManagersAsAdmin = true;
  auto both = make(opts);
  ASSERT_TRUE(both->Register(params("boss2", 1, agentcore::permissions::PermSudo)));
  EXPECT_TRUE(has("AddMemberToGroup acct-boss2 Administrators"));
  ASSERT_TRUE(both->Register(params("plain", 0, agentcore::permissions::PermSudo)));
  EXPECT_FALSE(has("AddMemberToGroup acct-plain Administrators"));
  EXPECT_THAT(groupsOf("plain"), ElementsAre("Everybody"));

  EXPECT_EQ(HomeFolder("D:\\", "bob"), "D:\\Users\\bob");
  // Without a disk path the result is a relative path.
  EXPECT_EQ(HomeFolder("", "alice"), "Users\\alice");
}

TEST_F(UsersManagerTest, NoDriverEveryStepIsDone) {
  auto m = make({}, false);
  // A missing driver gives an empty list, not an error.
  EXPECT_TRUE(m->ListSystemGroups()->empty());
  // No native groups yet: the memberships are skipped, the user is made.
  auto u = m->Register(params("u", 1, agentcore::permissions::PermSFTP));
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_TRUE(groupsOf("u").empty());
  // Neither role change can touch a membership yet, because the Managers group does not exist. The
  // role itself must still be stored.
  ASSERT_TRUE(m->SetRole({"u", agentcore::permissions::RoleUser}));
  ASSERT_TRUE(m->SetRole({"u", agentcore::permissions::RoleManager}));
  EXPECT_EQ(store->GetUserByID("u")->Role, agentcore::permissions::RoleManager);
  // Permissions are cleared before the native groups are made, so the SFTPAccess membership
  // checked below has to come from the later SetPermissions call.
  ASSERT_TRUE(m->SetPermissions({"u", agentcore::permissions::PermNone}));
  ASSERT_TRUE(m->SyncNativeGroups());
  ASSERT_TRUE(m->SetPermissions({"u", agentcore::permissions::PermSFTP}));
  EXPECT_THAT(groupsOf("u"), UnorderedElementsAre("Everybody", "Managers", "SFTPAccess"));
  // Losing the role removes the user from Managers alone; SFTPAccess depends on the permission and
  // stays.
  ASSERT_TRUE(m->SetRole({"u", agentcore::permissions::RoleUser}));
  EXPECT_THAT(groupsOf("u"), UnorderedElementsAre("Everybody", "SFTPAccess"));
  ASSERT_TRUE(m->AddGroup({"team"}).status);
  ASSERT_TRUE(m->SyncUsers());
  ASSERT_TRUE(m->Delete({"u"}));
  EXPECT_EQ(store->GetUserByID("u").error().code(), "user-dne");
}

TEST_F(UsersManagerTest, ExtraFoldersInTheNewHome) {
  namespace fs = std::filesystem;
  fs::path disk = fs::temp_directory_path() / ("um-home-" + number);
  // The recording driver creates nothing on disk, so the home folder has to be there before the
  // manager can add folders to it.
  fs::create_directories(disk / "Users" / "acct-x");
  AddUserOpts opts;
  // The second entry has a parent that does not exist, and its failure must not fail the
  // registration.
  opts.CreateDirs = std::vector<std::string>{"Documents", "Missing\\Nested"};
  opts.CreateHiddenDirs = std::vector<std::string>{"secret"};
  auto m = make(opts);
  m->SetHomeDiskPath(disk.string());
  ASSERT_TRUE(m->Register(params("x")));
  // The folders may be made after Register returns, so the disk is inspected only after the wait.
  m->Wait();
  fs::path home = disk / "Users" / "acct-x";
  struct stat st {};
  ASSERT_EQ(::stat((home / "Documents").c_str(), &st), 0);
  // Masking with 0777 drops the file type bits and leaves the permissions for the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_FALSE(fs::exists(home / "Missing"));  // no parents are made
  ASSERT_TRUE(fs::is_directory(home / "secret"));
  // The attributes are a bit mask, so the hidden flag is tested alone. Folders from the two lists
  // must differ in it.
  EXPECT_TRUE(*platform::system::GetFileAttributes((home / "secret").string()) &
              platform::system::kFileAttributeHidden);
  EXPECT_FALSE(*platform::system::GetFileAttributes((home / "Documents").string()) &
               platform::system::kFileAttributeHidden);
  fs::remove_all(disk);

  auto none = make();
  ASSERT_TRUE(none->Register(params("y")));  // no lists: no folder, no failure
}

TEST_F(UsersManagerTest, PermissionsRolesAndListeners) {
  auto m = make();
  ASSERT_TRUE(m->Register(params("u")));
  ASSERT_TRUE(m->SetPermissions({"u", agentcore::permissions::PermFiles}));  // not in SFTPAccess: still fine
  EXPECT_EQ(store->GetUserByID("u")->Permissions, agentcore::permissions::PermFiles);
  EXPECT_EQ(m->SetRole({"ghost", agentcore::permissions::RoleManager}).error().code(), "user-dne");

  std::vector<std::string> seen;
  std::mutex mu;
  // Builds a listener that notes its call and then fails. `text` is captured by value because the
  // parameter is gone once this lambda returns; `seen` and `mu` outlive the listeners and are
  // shared.
  auto failing = [&](std::string text) {
    return [&, text](const std::string& id) -> base::Status {
      std::lock_guard lock(mu);
      seen.push_back(text + ":" + id);
      return base::fail(text);
    };
  };
  // A second manager starts without listeners but finds "u" through the shared store.
  auto usersManager = make();
  usersManager->RegisterOnUserRemoved(failing("first"));
  usersManager->RegisterOnUserRemoved(failing("second"));
  usersManager->RegisterOnUserRemoved([&](const std::string& id) {
    std::lock_guard lock(mu);
    seen.push_back("third:" + id);
    return base::Status{};
  });
  ASSERT_TRUE(usersManager->Delete({"u"}));
  usersManager->Wait();
  // Listeners run in the order of registration, and the two failures neither stop the third nor
  // turn the deletion into an error.
  EXPECT_THAT(seen, ElementsAre("first:u", "second:u", "third:u"));
  EXPECT_TRUE(has("DeleteUser acct-u"));
  // The manager looks the user up first, so a repeated deletion fails here, while RemoveUser in
  // the store accepts a missing ID.
  EXPECT_EQ(usersManager->Delete({"u"}).error().code(), "user-dne");
}

TEST_F(UsersManagerTest, SyncUsers) {
  auto m = make();
  ASSERT_TRUE(m->Register(params("a")));
  // Blanks the folder set at registration, so that the sync has to fill it in from the new disk
  // path.
  ASSERT_TRUE(store->ModifyUser("a", {{"home_folder", std::string()}}));
  m->SetHomeDiskPath("E:\\");
  // Drops the calls made by Register, so the count at the end covers the sync alone.
  driver->calls.clear();
  driver->failing = {"AddUser", "AddUser", "AddUser"};  // owner twice, a once
  auto st = m->SyncUsers();
  ASSERT_FALSE(st);
  // The owner's call and its retry use up two failures, so the owner is reported. User a fails
  // once and passes on the retry, so only one message remains. One user's failure does not stop
  // the next.
  EXPECT_EQ(st.error().text(), "AddUser failed");
  EXPECT_EQ(store->GetUserByID("a")->HomeFolder, "E:\\Users\\acct-a");
  EXPECT_EQ(driver->snapshot().size(), 4u);  // each failed first call is made once more
}

TEST_F(UsersManagerTest, Groups) {
  auto m = make();
  EXPECT_EQ(m->AddGroup({std::string(33, 'g')}).status.error().code(), "group-name-too-long");
  EXPECT_EQ(m->AddGroup({"has space"}).status.error().code(), "group-name-invalid");
  // The system check compares case: "wheel" is taken, yet "Wheel" is accepted a few lines down.
  driver->systemGroups = {"wheel"};
  auto taken = m->AddGroup({"wheel"});
  EXPECT_EQ(taken.status.error().text(), "[group-exists]: group with same name already exists in system");
  EXPECT_TRUE(taken.value.ID.empty());  // never made
  EXPECT_FALSE(store->GetGroupByName("wheel")->has_value());
  auto wheel = m->AddGroup({"Wheel"});
  ASSERT_TRUE(wheel.status);
  // For groups the system ID is derived from the name, while for users it comes from the ID.
  EXPECT_TRUE(has(fmt::format("AddGroup {} Wheel", agentcore::users::GetLinuxID("Wheel"))));

  // Lets the work of the first AddGroup finish, so its notice cannot reach the listener registered
  // next and spoil the count.
  m->Wait();
  int added = 0;
  m->RegisterOnGroupAdded([&](const std::string&) {
    ++added;
    return base::Status{};
  });
  auto again = m->AddGroup({"Wheel"});  // the store refuses the name, the driver step succeeds
  ASSERT_FALSE(again.status);
  EXPECT_TRUE(again.status.error().has_code("persist-failed")) << again.status.error().text();
  // The new group comes back unstored; the stored one keeps its ID.
  EXPECT_EQ(again.value.Name, "Wheel");
  EXPECT_FALSE(again.value.ID.empty());
  EXPECT_NE(again.value.ID, wheel.value.ID);
  EXPECT_EQ(store->GetGroupByName("Wheel")->value().ID, wheel.value.ID);
  m->Wait();
  // The listener is told although storing failed, because the driver step went through.
  EXPECT_EQ(added, 1);

  ASSERT_TRUE(m->SyncNativeGroups());
  for (const char* native : {"Everybody", "Nobody", "Managers", "SFTPAccess"}) {
    auto g = store->GetGroupByName(native)->value();
    // Native groups can be neither deleted nor given members by hand; even an empty member list is
    // refused.
    EXPECT_EQ(m->DeleteGroup({g.ID}).error().text(), fmt::format("cannot delete native group {}", native));
    EXPECT_EQ(m->SetMembers({g.ID, {}}).error().text(), fmt::format("cannot modify native group {}", native));
  }
  EXPECT_THAT(store->GetGroupByName("SFTPAccess")->value().Members.size(), 1u);  // the owner
  EXPECT_EQ(m->AddUserToGroup("owner", "Nobody").error().text(), "cannot add users to Nobody");
  // The user is looked up before the driver is asked, and the lookup error is wrapped with its
  // context.
  EXPECT_EQ(m->AddUserToSystemGroup("ghost", "x").error().text(),
            "failed to look up user: [user-dne]: specified user does not exist");

  ASSERT_TRUE(m->Register(params("a")));
  auto set = m->SetMembers({wheel.value.ID, {"a", "owner"}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Members.size(), 2u);
  // One unknown ID rejects the whole list. The next check shows that the two earlier members are
  // still in place.
  EXPECT_FALSE(m->SetMembers({wheel.value.ID, {"a", "ghost"}}));
  EXPECT_EQ(store->GetGroupByID(wheel.value.ID)->Members.size(), 2u);
  ASSERT_TRUE(m->SetMembers({wheel.value.ID, {}}));
  EXPECT_TRUE(store->GetGroupByID(wheel.value.ID)->Members.empty());
  auto list = m->ListGroups({true, ""});
  // Four native groups and Wheel make five. With the first field false, the list is narrowed to
  // the groups of the given user; a was taken out of Wheel just above.
  EXPECT_EQ(list->size(), 5u);
  EXPECT_EQ(m->ListGroups({false, "a"})->size(), 1u);  // Everybody

  // Removal states an outcome, so a user who is not a member and a group that does not exist both
  // count as done.
  ASSERT_TRUE(m->RemoveUserFromGroup("a", "Everybody"));
  ASSERT_TRUE(m->RemoveUserFromGroup("a", "Everybody"));  // no member: still fine
  ASSERT_TRUE(m->RemoveUserFromGroup("a", "no-such-group"));
  m->Wait();
  EXPECT_TRUE(has("DeleteMemberFromGroup acct-a Everybody"));
  ASSERT_TRUE(m->DeleteGroup({wheel.value.ID}));
  EXPECT_TRUE(has("DeleteGroup Wheel"));
}

TEST_F(UsersManagerTest, ManagersGroupSetsAdministrators) {
  // The owner (all permissions) is a manager too; member order is not fixed.
  for (auto [admin, asAdmin, want] :
       {std::tuple{false, false, "[]"}, {true, false, "[admin]"}, {true, true, "[admin,admin,acct-s]"}}) {
    AddUserOpts opts;
    opts.AdminAccess = admin;
    opts.ManagersAsAdmin = asAdmin;
    auto m = make(opts);
    ASSERT_TRUE(m->SyncNativeGroups());
    // The store outlives each manager, so the users are registered in the first round only. The
    // native groups are synced before that, so that both users join Managers.
    if (!store->GetUserByID("s")) {
      ASSERT_TRUE(m->Register(params("s", 1, agentcore::permissions::PermSudo)));
      ASSERT_TRUE(m->Register(params("n", 1)));
    }
    // Clears what the setup above recorded, so the Administrators call found below comes from
    // SyncGroup.
    driver->calls.clear();
    auto managers = store->GetGroupByName("Managers")->value();
    ASSERT_TRUE(m->SyncGroup({managers.ID}));
    m->Wait();
    std::string got;
    for (const auto& c : driver->snapshot())
      if (c.ends_with(" Administrators")) got = c;
    // Cuts out the list with its brackets. In "SetMembersForGroup [admin] Administrators" they
    // stand at 19 and 25, so seven characters are taken: "[admin]".
    std::string list = got.substr(got.find('['), got.find(']') - got.find('[') + 1);
    std::string sorted = list;
    // Sorts the characters between the brackets, not the names. Two lists with the same names in
    // another order become equal strings: "[b,a]" and "[a,b]" both give "[,ab]".
    std::sort(sorted.begin() + 1, sorted.end() - 1);
    std::string wanted = want;
    std::sort(wanted.begin() + 1, wanted.end() - 1);
    EXPECT_EQ(sorted, wanted) << got;
    // Sorting hides positions, so the owner's place at the front is checked on the unsorted list.
    EXPECT_TRUE(list.starts_with(std::string("[admin")) || list == "[]") << got;
  }
}

TEST_F(UsersManagerTest, SyncGroupsJoinsFailuresInOrder) {
  auto m = make();
  ASSERT_TRUE(m->AddGroup({"one"}).status);
  ASSERT_TRUE(m->AddGroup({"two"}).status);
  // One failure for each group. Both are reported, so a failed group is not tried again here,
  // unlike a user in SyncUsers; a retry of "one" would have used up the second entry.
  driver->failing = {"SetMembersForGroup", "SetMembersForGroup"};
  auto st = m->SyncGroups();
  ASSERT_FALSE(st);
  // A failing group does not stop the next one, and the messages are joined by a line break in the
  // order the groups were made.
  EXPECT_EQ(st.error().text(),
            "error syncing group one: SetMembersForGroup failed\nerror syncing group two: SetMembersForGroup failed");
}

}  // namespace
}  // namespace vmcontrol::users

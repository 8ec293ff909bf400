// Users, groups and memberships in the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vmcontrol/storage/store_fixture.h"

namespace vmcontrol::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Fixture for the store tests. Each test seeds rows through the helpers below and then reads them
// back through `store`, or straight from the tables where the public calls would hide a leftover
// row.
class UsersStoreTest : public testing::StoreTest {
 protected:
  // A failed ASSERT leaves this helper but not the calling test, so the test runs on and its later
  // checks fail as well.
  void add(UserInfo u) { ASSERT_TRUE(store->AddUser(u)); }
  // Members are attached before CreateGroup, so one store call writes the group together with its
  // memberships. EXPECT is used because a fatal ASSERT cannot return from a function that yields a
  // value; the ID therefore comes back even when creation failed.
  std::string addGroup(const std::string& name, std::vector<UserInfo> members = {}) {
    auto g = agentcore::users::NewGroup(name);
    g->Members = std::move(members);
    auto st = store->CreateGroup(*g);
    EXPECT_TRUE(st) << st.error().text();
    return g->ID;
  }
  // Keeps the order of the input, so ElementsAre on the result also checks the order in which the
  // store returned the users.
  static std::vector<std::string> ids(const std::vector<UserInfo>& us) {
    std::vector<std::string> out;
    for (const auto& u : us) out.push_back(u.ID);
    return out;
  }
};

TEST_F(UsersStoreTest, OwnerIsCreatedWithAllPermissionsThenReadBack) {
  UserInfo owner = user("owner", "");
  owner.AccountName = "";
  owner.Role = agentcore::permissions::RoleManager;
  owner.Permissions = agentcore::permissions::Permission(286);
  ASSERT_TRUE(store->UserCreateOrUpdatePermissions(owner));
  // The requested 286 is not kept: on creation the call writes 131071, which is 2^17 - 1 or
  // seventeen set bits, into both the argument and the row.
  EXPECT_EQ(owner.Permissions.Value(), 131071u);
  auto stored = store->GetUserByID("owner");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Permissions.Value(), 131071u);
  EXPECT_EQ(stored->Role, agentcore::permissions::RoleManager);
  EXPECT_NE(stored->CreatedAt.time_since_epoch().count(), 0);

  // A second call with a known ID changes nothing in the row. It overwrites the argument from the
  // stored user instead, so "changed" turns back into "Full owner" and 286 into 131071.
  UserInfo again = owner;
  again.Permissions = agentcore::permissions::Permission(286);
  again.FullName = "changed";
  ASSERT_TRUE(store->UserCreateOrUpdatePermissions(again));
  EXPECT_EQ(again.Permissions.Value(), 131071u);
  EXPECT_EQ(again.FullName, "Full owner");
  EXPECT_EQ(store->GetUserByID("owner")->FullName, "Full owner");

  // An empty account name finds only the owner, whose account name is empty.
  add(user("bob"));
  EXPECT_EQ(store->GetUserByAccountName("")->ID, "owner");
  EXPECT_EQ(store->GetUserByAccountName("bob")->ID, "bob");
}

TEST_F(UsersStoreTest, LookupsAndTheirNotFoundRules) {
  add(user("a"));
  EXPECT_EQ(store->GetUserByID("zz").error().text(), "[user-dne]: specified user does not exist");
  EXPECT_EQ(store->GetUserByID("").error().code(), "user-dne");
  EXPECT_EQ(store->GetUserByAccountName("nobody").error().code(), "user-dne");
  EXPECT_EQ(store->GetGroupByID("").error().text(), "[group-dne]: specified group does not exist");
  // Lookup by group name has its own rule: no match is a success holding an empty optional, not
  // group-dne. Callers must check both the result and the optional inside it.
  auto none = store->GetGroupByName("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The flag decides what a missing ID means. With false, "b" is skipped and "a" is returned; with
  // true, the same list fails as a whole.
  EXPECT_THAT(ids(*store->GetUsersByID({"a", "b"}, false)), ElementsAre("a"));
  EXPECT_EQ(store->GetUsersByID({"a", "b"}, true).error().code(), "user-dne");
  // Duplicates collapse before the strict check. Two requested IDs yield one user, and that must
  // not count as one missing.
  EXPECT_THAT(ids(*store->GetUsersByID({"a", "a"}, true)), ElementsAre("a"));
  EXPECT_TRUE(store->GetUsersByID({}, true)->empty());
}

TEST_F(UsersStoreTest, OrderingAndManagers) {
  // The insertion order m1, u0, r2, m2 differs from the sorted order m1, m2, r2, u0, so the checks
  // below can tell the two apart. Only the users given 1 as the third argument count as managers;
  // 0 and 2 do not.
  add(user("m1", "m1", 1));
  add(user("u0", "u0", 0));
  add(user("r2", "r2", 2));
  add(user("m2", "m2", 1));
  EXPECT_THAT(ids(*store->GetUsers()), ElementsAre("m1", "u0", "r2", "m2"));
  EXPECT_THAT(ids(*store->GetAllUsers()), ElementsAre("m1", "u0", "r2", "m2"));
  EXPECT_THAT(ids(*store->GetManagers()), ElementsAre("m1", "m2"));
  UserInfo dup = user("m1");
  auto st = store->AddUser(dup);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "persist-failed");
  EXPECT_THAT(st.error().text(), ::testing::HasSubstr("UNIQUE constraint failed: user_infos.id"));
}

TEST_F(UsersStoreTest, MembershipThroughBothSides) {
  UserInfo alice = user("alice");
  auto g = agentcore::users::NewGroup("team");
  // The group is never passed to CreateGroup. Storing the user has to write the group row and the
  // link, while the next group is stored from the other side and brings its member along.
  alice.Groups.push_back(*g);
  add(alice);  // brings its group and the membership row
  std::string other = addGroup("other", {user("carol")});

  auto a = store->GetUserByID("alice");
  ASSERT_EQ(a->Groups.size(), 1u);
  EXPECT_EQ(a->Groups[0].Name, "team");
  // Loading stops after one level: groups reached through a user have no members, and members
  // reached through a group have no groups. Code that needs the other side must load it
  // separately.
  EXPECT_TRUE(a->Groups[0].Members.empty());
  auto team = store->GetGroupByID(g->ID);
  EXPECT_THAT(ids(team->Members), ElementsAre("alice"));
  EXPECT_TRUE(team->Members[0].Groups.empty());
  EXPECT_THAT(ids(store->GetGroupByName("other")->value().Members), ElementsAre("carol"));
  EXPECT_TRUE(store->GetUserByID("carol"));  // the member row was made
  EXPECT_EQ(store->GetAllGroups()->size(), 2u);
  EXPECT_TRUE(store->GetGroupsForUser("nobody")->empty());

  ASSERT_TRUE(store->AppendGroupMembers(other, {user("alice")}));
  // Repeating an append succeeds without a second row. The count of 2 is one row for "team" and
  // one for "other".
  ASSERT_TRUE(store->AppendGroupMembers(other, {user("alice")}));
  EXPECT_EQ(persistCount("SELECT count(*) FROM group_membership WHERE user_info_id = 'alice'"), 2);
  EXPECT_THAT(ids(store->GetGroupByID(other)->Members), UnorderedElementsAre("alice", "carol"));
  auto forAlice = store->GetGroupsForUser("alice");
  ASSERT_EQ(forAlice->size(), 2u);
  EXPECT_EQ((*forAlice)[0].Name, "team");  // oldest first

  // An empty list removes nobody. Compare ReplaceGroupMembers below, where an empty list removes
  // everybody.
  ASSERT_TRUE(store->DeleteGroupMembers(other, {}));
  EXPECT_EQ(store->GetGroupByID(other)->Members.size(), 2u);
  ASSERT_TRUE(store->DeleteGroupMembers(other, {user("carol")}));
  EXPECT_THAT(ids(store->GetGroupByID(other)->Members), ElementsAre("alice"));
  EXPECT_TRUE(store->GetUserByID("carol"));  // user rows stay

  // Replace drops whoever is not listed: alice leaves, carol returns, and dave joins although no
  // user row was added for him beforehand.
  ASSERT_TRUE(store->ReplaceGroupMembers(other, {user("dave"), user("carol")}));
  EXPECT_THAT(ids(store->GetGroupByID(other)->Members), UnorderedElementsAre("carol", "dave"));
  ASSERT_TRUE(store->ReplaceGroupMembers(other, {}));
  EXPECT_TRUE(store->GetGroupByID(other)->Members.empty());

  // An empty group ID is refused instead of being treated as a condition that matches no group or
  // all of them.
  EXPECT_EQ(store->AppendGroupMembers("", {user("x")}).error().text(),
            "failed to update group members: WHERE conditions required");
  EXPECT_FALSE(store->DeleteGroupMembers("", {user("x")}));
}

TEST_F(UsersStoreTest, GroupCreationAndDeletion) {
  std::string id = addGroup("team");
  // The second group clashes on its name, as the constraint in the error shows; names are unique
  // in the table, not just IDs.
  auto dup = agentcore::users::NewGroup("team");
  auto st = store->CreateGroup(*dup);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "persist-failed");
  EXPECT_THAT(st.error().text(), ::testing::HasSubstr("UNIQUE constraint failed: groups.name"));

  ASSERT_TRUE(store->AppendGroupMembers(id, {user("alice")}));
  // Both entries carry the same object_id and differ in the tag alone, so this shows that
  // DeleteGroup matches on the tag too. The UsersObj entry must survive.
  persistExec("INSERT INTO entries (acl_id, object_tag, object_id) VALUES (1, 'GroupObj', '" + id +
              "'), (1, 'UsersObj', '" + id + "')");
  ASSERT_TRUE(store->DeleteGroup(id));
  EXPECT_EQ(store->GetGroupByID(id).error().code(), "group-dne");
  EXPECT_EQ(persistCount("SELECT count(*) FROM entries WHERE object_tag = 'GroupObj'"), 0);
  EXPECT_EQ(persistCount("SELECT count(*) FROM entries"), 1);
  // The membership row outlives its group, so GetGroupsForUser has to leave out links whose group
  // no longer exists.
  EXPECT_EQ(persistCount("SELECT count(*) FROM group_membership"), 1);  // stays
  EXPECT_TRUE(store->GetGroupsForUser("alice")->empty());
  EXPECT_TRUE(store->DeleteGroup("never-there"));
}

TEST_F(UsersStoreTest, RemoveUser) {
  add(user("alice"));
  addGroup("team", {user("alice")});
  // Three entries share the ID "alice" under different tags. Removing the user takes the UsersObj
  // one and leaves the other two.
  persistExec(
      "INSERT INTO entries (acl_id, object_tag, object_id) VALUES (1, 'UsersObj', 'alice'), (1, 'UserObj', 'alice'), "
      "(1, 'GroupObj', 'alice')");
  // An empty ID must fail before anything is deleted, whereas an unknown ID, as in the repeated
  // removal at the end, counts as success.
  auto empty = store->RemoveUser("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "[persist-failed]: WHERE conditions required");
  ASSERT_TRUE(store->RemoveUser("alice"));
  EXPECT_EQ(store->GetUserByID("alice").error().code(), "user-dne");
  EXPECT_EQ(persistCount("SELECT count(*) FROM entries WHERE object_tag = 'UsersObj'"), 0);
  EXPECT_EQ(persistCount("SELECT count(*) FROM entries"), 2);
  EXPECT_EQ(persistCount("SELECT count(*) FROM group_membership"), 1);
  EXPECT_TRUE(store->RemoveUser("alice"));
}

TEST_F(UsersStoreTest, ModifyUserNamesOnlyKnownColumns) {
  add(user("alice"));
  // Read before the three updates, because the strict comparison below needs the timestamp from
  // before them.
  auto before = store->GetUserByID("alice")->UpdatedAt;
  // A field may be named by its column, as in home_folder, or by its struct member, as in
  // FullName.
  ASSERT_TRUE(
      store->ModifyUser("alice", {{"home_folder", std::string("D:\\Users\\alice")}, {"FullName", std::string("A")}}));
  ASSERT_TRUE(store->SetUserPermissions("alice", agentcore::permissions::PermSFTP));
  ASSERT_TRUE(store->SetUserRole("alice", agentcore::permissions::RoleManager));
  auto a = store->GetUserByID("alice");
  EXPECT_EQ(a->HomeFolder, "D:\\Users\\alice");
  EXPECT_EQ(a->FullName, "A");
  EXPECT_EQ(a->Permissions, agentcore::permissions::PermSFTP);
  EXPECT_EQ(a->Role, agentcore::permissions::RoleManager);
  EXPECT_GT(a->UpdatedAt, before);

  // Identity columns and unknown names are refused. The fourth key starts with a real column name,
  // so it is turned down only if the key is compared as a whole.
  for (const char* key : {"id", "ID", "password", "role = 1, account_name", "groups"}) {
    auto st = store->ModifyUser("alice", {{key, std::string("x")}});
    ASSERT_FALSE(st) << key;
    EXPECT_EQ(st.error().text(), fmt::format("cannot modify user: unknown field {:?}", key));
  }
  // A known field on a missing user succeeds and updates no row; callers cannot use this call to
  // find out whether the user exists.
  EXPECT_TRUE(store->ModifyUser("nobody", {{"role", int64_t{1}}}));
}

}  // namespace
}  // namespace vmcontrol::storage

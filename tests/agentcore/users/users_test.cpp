/*
 * Checks the numeric ids derived from users and groups, the permission and role tests of users and
 * sessions, the rules for group names, and the keys of the encoded records. A session answers
 * permission questions through the user it points to, so the tests set that user first.
 */
#include <gtest/gtest.h>

#include "agentcore/users/users.h"
#include "base/msgpack.h"

namespace agentcore::users {
namespace {

TEST(GetLinuxID, KnownValues) {
  // Pinned values: a change to the hash would give the same users and groups other numbers.
  EXPECT_EQ(GetLinuxID("abc"), 1058437306u);
  EXPECT_EQ(GetLinuxID("Everybody"), 1980016421u);
  // The first value of user14989 is 43335, below 65536: hashed once more.
  EXPECT_EQ(GetLinuxID("user14989"), 954319023u);
  UserInfo u;
  u.ID = "abc";
  // A user's number comes from the ID, a group's from its Name.
  EXPECT_EQ(u.UID(), 1058437306u);
  Group g;
  g.Name = "Everybody";
  EXPECT_EQ(g.GID(), 1980016421u);
}

// Ids stay between 65536 and 2^31 - 1, so they also fit a signed 32-bit integer. The empty name
// obeys the range too.
TEST(GetLinuxID, NativeGroupNumbersAreInRange) {
  for (const char* name : {"Everybody", "Nobody", "Managers", "SFTPAccess", ""}) {
    uint32_t id = GetLinuxID(name);
    EXPECT_GE(id, 65536u) << name;
    EXPECT_LE(id, 2147483647u) << name;
  }
}

TEST(Permissions, UserAndSessionTests) {
  UserInfo none;
  EXPECT_TRUE(none.HasPermission(permissions::PermNone));
  EXPECT_FALSE(none.HasPermission(permissions::PermFiles));
  UserInfo all;
  all.Permissions = permissions::PermAll;
  EXPECT_TRUE(all.HasPermission(permissions::PermSFTP | permissions::PermUsers));

  Session s;
  s.User = std::make_shared<UserInfo>();
  EXPECT_FALSE(s.CanManage());
  // Role 2 lies above RoleManager, which is 1, and can manage as well.
  s.User->Role = permissions::Role(2);
  EXPECT_TRUE(s.CanManage());
  s.User->Permissions = permissions::PermDrives;
  EXPECT_TRUE(s.HasPermission(permissions::PermDrives));
  EXPECT_FALSE(s.HasPermission(permissions::PermDrives | permissions::PermFiles));
}

// Length is checked before characters: 33 spaces are too long, not invalid. 32 is the longest
// length allowed, and an empty name counts as invalid.
TEST(ValidateGroupName, Rules) {
  struct Case {
    std::string name;
    std::string code;  // "" passes
  } cases[] = {
      {"", "group-name-invalid"},
      {"a", ""},
      {std::string(32, 'a'), ""},
      {std::string(33, 'a'), "group-name-too-long"},
      {std::string(33, ' '), "group-name-too-long"},
      {"has space", "group-name-invalid"},
      {"a/b", "group-name-invalid"},
      {"gr\xc3\xbcn", "group-name-invalid"},
      {"Team-1_a.b", ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateGroupName(c.name);
    if (c.code.empty()) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().code(), c.code) << c.name;
    }
  }
  EXPECT_EQ(ValidateGroupName("x y").error().text(), "[group-name-invalid]: Group name invalid");
  EXPECT_EQ(ValidateGroupName(std::string(40, 'x')).error().text(), "[group-name-too-long]: Group name too long");
}

TEST(NewGroup, FreshUUIDAndNothingElse) {
  auto a = NewGroup("team");
  auto b = NewGroup("team");
  ASSERT_TRUE(a && b);
  // 32 hex digits and 4 hyphens. Index 14 is the version digit, after 8 + 1 + 4 + 1 characters.
  EXPECT_EQ(a->ID.size(), 36u);
  EXPECT_EQ(a->ID[14], '4');
  EXPECT_NE(a->ID, b->ID);
  EXPECT_EQ(a->Name, "team");
  EXPECT_TRUE(a->Members.empty());
  // Still at the epoch: NewGroup sets no creation time.
  EXPECT_EQ(a->CreatedAt.time_since_epoch().count(), 0);
}

TEST(Records, WireKeys) {
  UserInfo u;
  u.ID = "u1";
  auto v = base::msgpack::parse(base::msgpack::encode(u));
  ASSERT_TRUE(v);
  // An empty group list is left out, while addedAt is written even when unset.
  EXPECT_EQ(v->find("groups"), nullptr);
  ASSERT_NE(v->find("addedAt"), nullptr);
  u.Groups.push_back(Group{});
  v = base::msgpack::parse(base::msgpack::encode(u));
  EXPECT_NE(v->find("groups"), nullptr);

  Session s;
  s.ID = "secret-id";
  s.User = std::make_shared<UserInfo>(u);
  v = base::msgpack::parse(base::msgpack::encode(s));
  ASSERT_TRUE(v);
  // Exactly three keys, in this order; the session's ID is not among them and so stays out of the
  // encoded record.
  ASSERT_EQ(v->entries.size(), 3u);
  EXPECT_EQ(v->entries[0].first.bytes, "connected");
  EXPECT_EQ(v->entries[1].first.bytes, "lastAction");
  EXPECT_EQ(v->entries[2].first.bytes, "user");
}

}  // namespace
}  // namespace agentcore::users

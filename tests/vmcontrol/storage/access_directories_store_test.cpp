// Access directories with their ACLs and entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vmcontrol/storage/store_fixture.h"

namespace vmcontrol::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The object name is derived from the ID but differs from it, so a test can tell which of the two
// was stored or changed.
agentcore::acls::Entry entry(std::string_view tag, const std::string& id, agentcore::acls::Permission perms) {
  return {0, "", std::string(tag), "name-" + id, id, perms};
}

// Every directory is placed on the same drive, so two of them in one test need different paths
// unless a clash is wanted. Without an ACL argument the directory has none.
AccessDirectory dir(const std::string& id, const std::string& path, agentcore::acls::ACL acl = {}) {
  AccessDirectory d;
  d.ID = id;
  d.Name = "dir " + id;
  d.DriveID = "drive";
  d.Path = path;
  d.ACL = std::move(acl);
  return d;
}

// The owner entry carries no permission bits, so whatever an owner gains in these tests comes from
// being the owner.
agentcore::acls::ACL owned(const std::string& owner) {
  agentcore::acls::ACL a;
  a.Owner = entry(agentcore::acls::kOwnerTag, owner, 0);
  return a;
}

class AccessDirectoriesTest : public testing::StoreTest {
 protected:
  // The error text is read only if the check fails, since the message after EXPECT is not
  // evaluated otherwise. A failed create returns an empty directory, so the test goes on and
  // reports its later checks too.
  AccessDirectory create(AccessDirectory d) {
    auto r = store->CreateAccessDirectory(std::move(d));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : AccessDirectory{};
  }
  static std::vector<std::string> ids(const std::vector<AccessDirectory>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) out.push_back(d.ID);
    return out;
  }
};

TEST_F(AccessDirectoriesTest, MembershipThroughEntries) {
  UserInfo alice = user("alice");
  auto team = agentcore::users::NewGroup("team");
  // The group is added before the user is stored, because the lookup is given only the name alice
  // and has to find her groups in the store.
  alice.Groups.push_back(*team);
  ASSERT_TRUE(store->AddUser(alice));

  create(dir("owns", "a", owned("alice")));
  agentcore::acls::ACL asUser = owned("bob");
  asUser.Users.push_back(entry(agentcore::acls::kUsersTag, "alice", 0));  // no rights still makes a member
  create(dir("user-entry", "b", asUser));
  agentcore::acls::ACL asGroup = owned("bob");
  asGroup.Groups.push_back(entry(agentcore::acls::kGroupsTag, team->ID, 4));
  create(dir("group-entry", "c", asGroup));
  agentcore::acls::ACL others = owned("bob");
  // Rights for others do not make anyone a member: this directory must be missing from alice's
  // list although it grants all three bits.
  others.OtherPerms = 7;
  create(dir("others", "d", others));
  create(dir("no-acl", "e"));

  EXPECT_THAT(ids(*store->GetAccessDirectoriesForUser("alice")),
              UnorderedElementsAre("owns", "user-entry", "group-entry"));
  // Without groups: owner and user entries only.
  EXPECT_THAT(ids(*store->GetAccessDirectoriesForUser("bob")),
              UnorderedElementsAre("user-entry", "group-entry", "others"));
  // The unfiltered lists count the directory without an ACL too, which no membership query
  // returns.
  EXPECT_EQ(store->GetAllAccessDirectories()->size(), 5u);
  EXPECT_EQ(store->GetAccessDirectoriesForDrive("drive")->size(), 5u);
  // An unknown drive gives an empty list, whereas an unknown directory ID below is an error.
  EXPECT_TRUE(store->GetAccessDirectoriesForDrive("other")->empty());

  auto loaded = store->GetAccessDirectoryByID("group-entry");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->ACL.Owner.ObjectID, "bob");
  EXPECT_EQ(loaded->ACL.Owner.ObjectName, "name-bob");
  ASSERT_EQ(loaded->ACL.Groups.size(), 1u);
  EXPECT_EQ(loaded->ACL.Groups[0].Perms, 4u);
  // A loaded entry points back to the ACL of its directory, which is the link that must not be
  // moved to another ACL.
  EXPECT_EQ(loaded->ACL.Groups[0].ACLID, loaded->ACLID);
  EXPECT_TRUE(loaded->ACL.Users.empty());
  auto bare = store->GetAccessDirectoryByID("no-acl");
  // A missing ACL is kept as an empty string, not as NULL, and loads as an ACL with ID 0. Queries
  // that look for such directories have to compare with the empty string.
  EXPECT_EQ(bare->ACLID, "");
  EXPECT_EQ(bare->ACL.ID, 0u);
  EXPECT_EQ(persistCount("SELECT count(*) FROM access_directories WHERE acl_id = ''"), 1);

  EXPECT_EQ(store->GetAccessDirectoryByID("missing").error().text(), "record not found");
}

TEST_F(AccessDirectoriesTest, CallerIDsNeverMoveStoredEntries) {
  auto first = create(dir("first", "a", owned("alice")));
  ASSERT_FALSE(first.ACLID.empty());
  agentcore::acls::ACL copy = first.ACL;  // carries the stored ACL and entry IDs
  // Creation must give the copied ACL and its entries new IDs. If the old ones were kept, the
  // owner entry could move to the second directory and leave the first without an owner.
  auto second = create(dir("second", "b", copy));
  EXPECT_NE(second.ACLID, first.ACLID);
  EXPECT_NE(second.ACL.Owner.ID, first.ACL.Owner.ID);
  EXPECT_EQ(store->GetAccessDirectoryByID("first")->ACL.Owner.ObjectID, "alice");
  EXPECT_EQ(store->GetAccessDirectoryByID("second")->ACL.Owner.ObjectID, "alice");
  // Two owner entries for two directories show that the copy was added beside the original and did
  // not replace it.
  EXPECT_EQ(persistCount("SELECT count(*) FROM entries"), 2);
  EXPECT_NE(first.CreatedAt.time_since_epoch().count(), 0);
}

TEST_F(AccessDirectoriesTest, DuplicatesAndCreateOrUpdate) {
  create(dir("one", "p", owned("alice")));
  // The ID, name and owner all differ, so the clash comes from the drive and path alone.
  auto dup = store->CreateAccessDirectory(dir("two", "p", owned("bob")));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: access_directories.drive_id, access_directories.path");
  EXPECT_EQ(persistCount("SELECT count(*) FROM acls"), 1);  // the failed insert is undone

  // Same drive, name and path: nothing changes, even with another ACL.
  AccessDirectory same = dir("other-id", "p", owned("carol"));
  // The helper would have named it dir other-id. Setting the first directory's name makes drive,
  // name and path all match, while the ID and the owner still differ.
  same.Name = "dir one";
  ASSERT_TRUE(store->CreateOrUpdateAccessDirectory(same));
  EXPECT_EQ(store->GetAccessDirectoryByID("one")->ACL.Owner.ObjectID, "alice");
  EXPECT_EQ(store->GetAllAccessDirectories()->size(), 1u);
  // Another name over the same drive and path: the unique index refuses it.
  auto clash = store->CreateOrUpdateAccessDirectory(dir("three", "p"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().code(), "persist-failed");
  // A free path with a new name is simply created, together with its ACL.
  ASSERT_TRUE(store->CreateOrUpdateAccessDirectory(dir("four", "q", owned("dave"))));
  EXPECT_EQ(store->GetAccessDirectoryByID("four")->ACL.Owner.ObjectID, "dave");
}

TEST_F(AccessDirectoriesTest, UpdatesAndDeletes) {
  auto d = create(dir("d", "p", owned("alice")));
  ASSERT_TRUE(store->UpdateAccessDirectoryName("d", "renamed"));
  EXPECT_EQ(store->GetAccessDirectoryByID("d")->Name, "renamed");
  ASSERT_TRUE(store->UpdateAccessDirectoryACL("d", owned("bob")));
  auto loaded = store->GetAccessDirectoryByID("d");
  EXPECT_EQ(loaded->ACL.Owner.ObjectID, "bob");
  EXPECT_NE(loaded->ACLID, d.ACLID);
  // The new ACL is added and the directory is pointed to it. The old row stays, which makes two.
  EXPECT_EQ(persistCount("SELECT count(*) FROM acls"), 2);

  agentcore::acls::ACL stored = loaded->ACL;  // its ID is stored: the insert fails
  // Unlike creation, this update does not hand out new IDs, so callers have to pass an ACL that
  // has not been stored yet.
  EXPECT_FALSE(store->UpdateAccessDirectoryACL("d", stored));

  // An empty ID is refused by all three operations. Without a condition, the statement would reach
  // every row in the table.
  for (auto* op : {"name", "acl", "delete"}) {
    base::Status st = std::string(op) == "name"  ? store->UpdateAccessDirectoryName("", "x")
                      : std::string(op) == "acl" ? store->UpdateAccessDirectoryACL("", owned("x"))
                                                 : store->DeleteAccessDirectory("");
    ASSERT_FALSE(st) << op;
    EXPECT_EQ(st.error().text(), "WHERE conditions required") << op;
  }
  // An ID that matches nothing is no error: the statement changes no rows and still succeeds.
  EXPECT_TRUE(store->UpdateAccessDirectoryName("missing", "x"));
  EXPECT_TRUE(store->DeleteAccessDirectory("missing"));
  ASSERT_TRUE(store->DeleteAccessDirectory("d"));
  EXPECT_TRUE(store->GetAllAccessDirectories()->empty());
  EXPECT_GE(persistCount("SELECT count(*) FROM entries"), 2);  // ACLs and entries stay
}

TEST_F(AccessDirectoriesTest, HomeDirectoriesAndDeletedOwners) {
  // The four directories differ in the two things the deletion looks at, the home flag and the
  // owner. Only this one has both the flag and alice as its owner.
  AccessDirectory home = dir("home", "Users\\alice", owned("alice"));
  home.UserHome = true;
  create(home);
  create(dir("plain", "x", owned("alice")));
  agentcore::acls::ACL shared = owned("bob");
  // With this entry alice is a member of bob's home but not its owner, which must not be enough to
  // delete it.
  shared.Users.push_back(entry(agentcore::acls::kUsersTag, "alice", 7));
  AccessDirectory bobHome = dir("bob-home", "Users\\bob", shared);
  bobHome.UserHome = true;
  create(bobHome);
  AccessDirectory noACL = dir("bare-home", "Users\\x");
  noACL.UserHome = true;
  create(noACL);

  ASSERT_TRUE(store->DeleteHomeAccessDirectoryForUser("alice"));
  // The plain directory survives because it lacks the flag, and the bare home because it has no
  // owner to match.
  EXPECT_THAT(ids(*store->GetAllAccessDirectories()), UnorderedElementsAre("plain", "bob-home", "bare-home"));

  // The arguments are the new owner's ID, the new name and the ID of the deleted user. An empty
  // name keeps the stored one, so the entry now has ID owner but is still called name-bob.
  ASSERT_TRUE(store->FixEntriesOfDeletedUser("owner", "", "bob"));
  auto fixed = store->GetAccessDirectoryByID("bob-home");
  EXPECT_EQ(fixed->ACL.Owner.ObjectID, "owner");
  EXPECT_EQ(fixed->ACL.Owner.ObjectName, "name-bob");
  // The entry is found by the ID set in the previous step, and this time the given name replaces
  // the old one.
  ASSERT_TRUE(store->FixEntriesOfDeletedUser("owner2", "Owner", "owner"));
  fixed = store->GetAccessDirectoryByID("bob-home");
  EXPECT_EQ(fixed->ACL.Owner.ObjectName, "Owner");
  EXPECT_EQ(fixed->ACL.Users[0].ObjectID, "alice");  // user entries untouched
  // A user who owns nothing leaves no entries to change, and the call still succeeds.
  EXPECT_TRUE(store->FixEntriesOfDeletedUser("a", "b", "nobody"));
}

}  // namespace
}  // namespace vmcontrol::storage

// The legacy places conversion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vmcontrol/storage/schema.h"
#include "vmcontrol/storage/store_fixture.h"

namespace vmcontrol::storage {
namespace {

using ::testing::UnorderedElementsAre;

// The placeholder is the table name, so the same layout can be created as places or as
// places_deprecated. A non-NULL deleted_at marks a row as deleted.
constexpr const char* kPlaces =
    "CREATE TABLE `{}` (`id` text,`name` text,`local_path` text,`persistent` numeric,`invalid` numeric,"
    "`drive_read_only` numeric,`drive_id` text,`path` text,`can_write` numeric,`group_id` text,`user_id` text,"
    "`created_at` datetime,`updated_at` datetime,`deleted_at` datetime)";

// Adds to the base store the two users and the group that place() names by default; a row whose
// user or group is unknown makes the conversion fail. The legacy tables are written through
// separate connections to the same shared in-memory database.
class MigrationTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base step creates the store, so it must run before users are added. The full names are
    // set by hand because they end up in the names of home directories, such as "Home of Alice A".
    testing::StoreTest::SetUp();
    UserInfo alice = user("alice", "alice");
    alice.FullName = "Alice A";
    ASSERT_TRUE(store->AddUser(alice));
    UserInfo bob = user("bob", "bob");
    bob.FullName = "Bob B";
    ASSERT_TRUE(store->AddUser(bob));
    auto g = agentcore::users::NewGroup("team");
    // The ID is replaced with a fixed one so that the rows written by place() can refer to the
    // group.
    g->ID = "team-id";
    ASSERT_TRUE(store->CreateGroup(*g));
  }
  void places(const std::string& table = "places") { persistExec(fmt::format(kPlaces, table)); }
  // The arguments are pasted between single quotes in the SQL, so they must not contain one. The
  // drive is fixed to 'data', and columns not listed, such as local_path, stay NULL.
  void place(const std::string& id, const std::string& name, const std::string& path, bool write,
             const std::string& user = "alice", const std::string& group = "team-id", bool deleted = false,
             const std::string& table = "places") {
    persistExec(
        fmt::format("INSERT INTO `{}` (id, name, drive_id, path, can_write, group_id, user_id, deleted_at) "
                    "VALUES ('{}', '{}', 'data', '{}', {}, '{}', '{}', {})",
                    table, id, name, path, write ? 1 : 0, group, user, deleted ? "'2020-01-01'" : "NULL"));
  }
  // The conversion looks for a home drive, and disk number 1 makes this one the primary drive. It
  // is kept in the main database, while the places are in the persistent one.
  void homeDrive() {
    Drive d;
    d.ID = "home";
    d.DiskNum = 1;
    d.MountPath = "D:/";
    ASSERT_TRUE(store->PutDrive(d));
  }
  std::vector<std::string> tableNames() {
    std::vector<std::string> out;
    // The pattern matches places, places_deprecated and placesDeprecated alike, so the result
    // shows which stage the tables are in. No order is asked for, hence the unordered matchers in
    // the tests.
    for (const auto& r : persistRows("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'places%'"))
      out.push_back(r.text(0));
    return out;
  }
};

TEST_F(MigrationTest, NothingToConvert) {
  // placesDeprecated is the name a finished conversion leaves behind. Found alone it means there
  // is nothing to do, so the absent home drive causes no error.
  persistExec("CREATE TABLE placesDeprecated (id text)");
  ASSERT_TRUE(store->MigratePlacesToAccessDirectories());  // no home drive needed
  EXPECT_TRUE(store->GetAllAccessDirectories()->empty());
}

TEST_F(MigrationTest, NeedsAHomeDrive) {
  places();
  // The failure must leave the table under its old name, otherwise a later run with a home drive
  // would find nothing to convert.
  auto st = store->MigratePlacesToAccessDirectories();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "error getting homedrive: record not found");
  EXPECT_THAT(tableNames(), UnorderedElementsAre("places"));
}

TEST_F(MigrationTest, RowsBeforeAndAfter) {
  places();
  homeDrive();
  // The rows cover writable and read-only places, a deleted one, and names near the home prefix.
  // The prefix is "Home of" with exact case and no space needed after it: "Home ofAlice" counts,
  // "home of x" and "Homework" do not.
  place("p1", "Shared", "share", true);
  place("p2", "Home ofAlice", "home-a", false);
  place("p3", "home of x", "lower", false);
  place("p4", "Gone", "gone", true, "alice", "team-id", true);
  place("p5", "Bobs", "Users\\bob", false, "bob");  // takes bob's home path
  place("p6", "Homework", "hw", false);
  // place() puts rows on drive 'data', but p5 has to be on the home drive to occupy bob's home
  // path there.
  persistExec("UPDATE places SET drive_id = 'home' WHERE id = 'p5'");
  ASSERT_EQ(persistCount("SELECT count(*) FROM places"), 6);
  EXPECT_EQ(persistCount("SELECT count(*) FROM access_directories"), 0);

  auto st = store->MigratePlacesToAccessDirectories();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_THAT(tableNames(), UnorderedElementsAre("placesDeprecated"));

  auto p1 = store->GetAccessDirectoryByID("p1");
  ASSERT_TRUE(p1);
  EXPECT_FALSE(p1->UserHome);
  EXPECT_EQ(p1->ACL.Owner.ObjectID, "alice");
  EXPECT_EQ(p1->ACL.Owner.ObjectName, "alice");
  // Group permissions follow can_write: the writable p1 gets 8, the read-only p2 below gets 5.
  EXPECT_EQ(p1->ACL.Owner.Perms, 8u);
  EXPECT_TRUE(p1->ACL.Users.empty());
  ASSERT_EQ(p1->ACL.Groups.size(), 1u);
  EXPECT_EQ(p1->ACL.Groups[0].ObjectName, "team");
  EXPECT_EQ(p1->ACL.Groups[0].Perms, 8u);
  EXPECT_TRUE(store->GetAccessDirectoryByID("p2")->UserHome);
  EXPECT_EQ(store->GetAccessDirectoryByID("p2")->ACL.Groups[0].Perms, 5u);
  EXPECT_FALSE(store->GetAccessDirectoryByID("p3")->UserHome);
  EXPECT_FALSE(store->GetAccessDirectoryByID("p6")->UserHome);
  // p4 was marked deleted, so no directory is made for it.
  EXPECT_FALSE(store->GetAccessDirectoryByID("p4"));

  std::vector<std::string> homes;
  auto onHome = store->GetAccessDirectoriesForDrive("home");
  // The last part of the text shows whether a directory has an ACL. A home made by the conversion
  // has none, unlike the converted places, which get one from their old user, group and write
  // flag.
  for (const auto& d : *onHome)
    if (d.ID != "p5") homes.push_back(d.Name + "|" + d.Path + "|" + (d.ACLID.empty() ? "no acl" : "acl"));
  // bob's home path is taken by p5, so only alice's home is made.
  EXPECT_THAT(homes, UnorderedElementsAre("Home of Alice A|Users\\alice|no acl"));
  // Five places that were not deleted (p1, p2, p3, p5, p6) plus alice's new home make 6.
  EXPECT_EQ(store->GetAllAccessDirectories()->size(), 6u);

  // The source table now has its final name, so a second run adds no directories and no second
  // home.
  ASSERT_TRUE(store->MigratePlacesToAccessDirectories());  // nothing more to do
  EXPECT_EQ(store->GetAllAccessDirectories()->size(), 6u);
}

TEST_F(MigrationTest, UnknownUserOrGroupRollsEverythingBack) {
  places();
  homeDrive();
  // A valid row is stored ahead of the broken one, so the zero counts below show that nothing
  // converted for p1 survives the failure on p2. The empty group ID is why the message has nothing
  // between "group" and the colon.
  place("p1", "Fine", "a", true);
  place("p2", "Broken", "b", true, "alice", "");
  auto st = store->MigratePlacesToAccessDirectories();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "error converting permissions to ACL for place p2: error getting group : [group-dne]: specified group does "
            "not exist");
  EXPECT_EQ(persistCount("SELECT count(*) FROM access_directories"), 0);
  EXPECT_EQ(persistCount("SELECT count(*) FROM acls"), 0);
  EXPECT_THAT(tableNames(), UnorderedElementsAre("places"));

  // Since the table kept its name, the same data can be corrected and tried again. With the group
  // now valid, the unknown user is what stops the run.
  persistExec("UPDATE places SET group_id = 'team-id', user_id = 'ghost' WHERE id = 'p2'");
  st = store->MigratePlacesToAccessDirectories();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "error converting permissions to ACL for place p2: error getting user ghost: [user-dne]: specified user "
            "does not exist");
}

TEST_F(MigrationTest, EarlierConversionIsDoneAgain) {
  places("places_deprecated");
  homeDrive();
  place("p1", "Again", "a", false, "alice", "team-id", false, "places_deprecated");
  // This directory stands for what an earlier conversion left. Finding places_deprecated starts
  // the work over: existing directories are discarded and the old rows converted again, ending
  // under the other spelling, placesDeprecated.
  AccessDirectory stale;
  stale.ID = "stale";
  stale.DriveID = "x";
  ASSERT_TRUE(store->CreateAccessDirectory(stale));
  ASSERT_TRUE(store->MigratePlacesToAccessDirectories());
  EXPECT_FALSE(store->GetAccessDirectoryByID("stale"));
  EXPECT_TRUE(store->GetAccessDirectoryByID("p1"));
  EXPECT_THAT(tableNames(), UnorderedElementsAre("placesDeprecated"));
}

TEST_F(MigrationTest, BothTablesPresentChangeNothing) {
  places();
  places("places_deprecated");
  homeDrive();
  place("p1", "A", "a", true);
  // Redoing the earlier conversion needs places_deprecated renamed to places, and that name is
  // taken. The message is compared by its beginning, as the rest comes from the failed rename.
  // Neither table is lost and no directory is made.
  auto st = store->MigratePlacesToAccessDirectories();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("error renaming table places_deprecated to places: ", 0), 0u) << st.error().text();
  EXPECT_THAT(tableNames(), UnorderedElementsAre("places", "places_deprecated"));
  EXPECT_TRUE(store->GetAllAccessDirectories()->empty());
}

}  // namespace
}  // namespace vmcontrol::storage

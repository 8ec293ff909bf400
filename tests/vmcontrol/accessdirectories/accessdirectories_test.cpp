// Access directories over the in-memory store, a drive in a temporary
// folder and a recording operator; links go to another temporary folder.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vmcontrol/accessdirectories/manager.h"
#include "vmcontrol/accessdirectories/recording_operator.h"
#include "vmcontrol/drives/drivemanager/drivemanager.h"
#include "vmcontrol/drives/drivemanager/fakes.h"
#include "vmcontrol/drives/temp_dir.h"
#include "vmcontrol/log_capture.h"
#include "vmcontrol/storage/manager_stores.h"
#include "vmcontrol/storage/store_fixture.h"

namespace vmcontrol::accessdirectories {

using vmcontrol::storage::StoreAccessDirectories;
using vmcontrol::storage::StoreUsers;

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Store writes of names and ACLs that can be made to fail.
class FlakyStore : public AccessDirectoryStore {
 public:
  explicit FlakyStore(std::shared_ptr<AccessDirectoryStore> in) : in_(std::move(in)) {}
  base::Result<AccessDirectory> CreateAccessDirectory(AccessDirectory d) override {
    return in_->CreateAccessDirectory(std::move(d));
  }
  base::Status DeleteAccessDirectory(const std::string& id) override { return in_->DeleteAccessDirectory(id); }
  base::Status DeleteHomeAccessDirectoryForUser(const std::string& id) override {
    return in_->DeleteHomeAccessDirectoryForUser(id);
  }
  base::Status FixEntriesOfDeletedUser(const std::string& a, const std::string& b, const std::string& c) override {
    return in_->FixEntriesOfDeletedUser(a, b, c);
  }
  base::Result<std::vector<AccessDirectory>> GetAccessDirectoriesForDrive(const std::string& id) override {
    return in_->GetAccessDirectoriesForDrive(id);
  }
  base::Result<std::vector<AccessDirectory>> GetAccessDirectoriesForUser(const std::string& id) override {
    return in_->GetAccessDirectoriesForUser(id);
  }
  base::Result<AccessDirectory> GetAccessDirectoryByID(const std::string& id) override {
    return in_->GetAccessDirectoryByID(id);
  }
  base::Result<std::vector<AccessDirectory>> GetAllAccessDirectories() override {
    return in_->GetAllAccessDirectories();
  }
  base::Result<std::vector<agentcore::users::Group>> GetGroupsForUser(const std::string& id) override {
    return in_->GetGroupsForUser(id);
  }
  base::Status UpdateAccessDirectoryACL(const std::string& id, agentcore::acls::ACL acl) override {
    if (failWrites) return base::fail("acl write refused");
    return in_->UpdateAccessDirectoryACL(id, std::move(acl));
  }
  base::Status UpdateAccessDirectoryName(const std::string& id, const std::string& name) override {
    if (failWrites) return base::fail("name write refused");
    return in_->UpdateAccessDirectoryName(id, name);
  }
  bool failWrites = false;

 private:
  std::shared_ptr<AccessDirectoryStore> in_;
};

class AccessDirectoriesTest : public storage::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto registry = std::make_shared<agentcore::files::fileops::FileOperatorRegistry>();
    registry->RegisterFileOperator("native", [this](const base::json::Value&) { return op; });
    mapper = platform::paths::HostPathMapper({{'C', links.path()}, {'D', data.path()}, {'E', raw.path()}});
    dm = drives::drivemanager::NewDriveManager(storage::StoreDrives(store),
                                               std::make_shared<testing::FakeMountManager>(),
                                               storage::StoreGroups(store), {}, {registry, mapper, nullptr, 0});
    ASSERT_TRUE(dm->AddDrive(drive("d1", "D:/", false)));
    ASSERT_TRUE(dm->AddDrive(drive("raw", "E:/", true)));
    for (auto [id, name] : {std::pair{"u-bob", "bob"}, {"u-amy", "amy"}, {"u-cat", "cat"}}) {
      auto u = user(id, name);
      ASSERT_TRUE(store->AddUser(u));
    }
    agentcore::users::Group team{"g-team", {}, {}, "team", {}};
    agentcore::users::Group other{"g-other", {}, {}, "other", {}};
    ASSERT_TRUE(store->CreateGroup(team));
    ASSERT_TRUE(store->CreateGroup(other));
    ASSERT_TRUE(store->AppendGroupMembers("g-team", {user("u-amy", "amy")}));
    ASSERT_TRUE(store->AppendGroupMembers("g-other", {user("u-amy", "amy")}));
    flaky = std::make_shared<FlakyStore>(StoreAccessDirectories(store));
    mgr = NewAccessDirectoriesManager({}, flaky, dm, StoreUsers(store), {mapper, "c:/accessDirectories"});
  }
  static std::shared_ptr<drives::Drive> drive(const std::string& id, const std::string& mount, bool isRaw) {
    auto d = std::make_shared<drives::Drive>();
    d->ID = id;
    d->MountPath = mount;
    d->DeviceName = id;
    d->DriveType = "native";
    d->Raw = isRaw;
    return d;
  }
  static agentcore::acls::ACL owned(const std::string& owner) {
    agentcore::acls::ACL acl;
    acl.Owner.ObjectID = owner;
    acl.Owner.Perms = agentcore::acls::AclFullControl;
    return acl;
  }
  // Waits for the background work by joining it.
  void settle() {
    mgr.reset();
    mgr = NewAccessDirectoriesManager({}, flaky, dm, StoreUsers(store), {mapper, "c:/accessDirectories"});
  }
  // Links only stand for folders that exist: the folder is made first.
  AccessDirectory create(const std::string& path, const std::string& name, agentcore::acls::ACL acl = owned("u-bob")) {
    std::string host = path;
    std::replace(host.begin(), host.end(), '\\', '/');
    fs::create_directories(data.path() + "/" + host);
    auto d = mgr->CreateAccessDirectory({"d1", path, name, false, acl});
    EXPECT_TRUE(d) << d.error().text();
    return d ? *d : AccessDirectory{};
  }
  std::string link(const std::string& title) { return links.path() + "/accessDirectories/" + title; }

  vmcontrol::testing::TempDir links, data, raw;
  platform::paths::HostPathMapper mapper{{}};
  std::shared_ptr<vmcontrol::testing::RecordingOperator> op = std::make_shared<vmcontrol::testing::RecordingOperator>();
  std::shared_ptr<drives::drivemanager::DriveManager> dm;
  std::shared_ptr<FlakyStore> flaky;
  std::shared_ptr<AccessDirectoriesManager> mgr;
};

TEST(AccessDirectoryPaths, ComparisonFormAndTitleCase) {
  EXPECT_EQ(normalizePath("Users\\bob"), "/Users/bob/");
  EXPECT_EQ(normalizePath(""), "/");
  EXPECT_EQ(normalizePath("."), "/./");
  EXPECT_EQ(TitleCase("my PROJECT files"), "My Project Files");
  EXPECT_EQ(TitleCase("élan vital"), "Élan Vital");
}

TEST_F(AccessDirectoriesTest, CreateStoresLinksAndApplies) {
  auto d = create("/Users/bob/", "bob's PLACE");
  EXPECT_EQ(d.Path, "Users\\bob");
  EXPECT_EQ(d.ACL.Owner.ObjectName, "bob");
  EXPECT_EQ(d.ACL.Owner.ObjectTag, "UserObj");
  EXPECT_EQ(d.ID.size(), 36u);
  settle();
  EXPECT_EQ(fs::read_symlink(link("Bob's Place")), fs::path(data.path() + "/Users/bob"));
  EXPECT_THAT(op->take(), ElementsAre("apply D:\\Users\\bob owner=bob"));

  auto dup = mgr->CreateAccessDirectory({"d1", "Users/bob", "again", false, owned("u-bob")});
  ASSERT_FALSE(dup);
  settle();
  EXPECT_FALSE(fs::exists(fs::symlink_status(link("Again"))));

  struct Refusal {
    CreateAccessDirectoryParams params;
    std::string want;
  } refusals[] = {
      {{"raw", "x", "x", false, owned("u-bob")}, "cannot create access directory on raw drive"},
      {{"", "x", "x", false, owned("u-bob")}, "[drive-dne]: specified drive does not exist"},
      {{"nope", "x", "x", false, owned("u-bob")}, "[drive-dne]: specified drive does not exist"},
      {{"d1", "x", "x", false, owned("nobody")},
       "failed to find user with id nobody: [user-dne]: specified user does not exist"},
  };
  for (const auto& r : refusals) {
    auto st = mgr->CreateAccessDirectory(r.params);
    ASSERT_FALSE(st) << r.want;
    EXPECT_EQ(st.error().text(), r.want);
  }
  EXPECT_EQ(store->GetAllAccessDirectories()->size(), 1u);

  // Empty IDs name nobody: the store would answer them with its oldest user.
  agentcore::acls::ACL blank;
  blank.Users = {{0, "", "", "", "", agentcore::acls::AclRead}};
  blank.Groups = {{0, "", "", "", "", agentcore::acls::AclRead}};
  auto anonymous = mgr->CreateAccessDirectory({"d1", "anon", "anon", false, blank});
  ASSERT_TRUE(anonymous) << anonymous.error().text();
  EXPECT_EQ(anonymous->ACL.Owner.ObjectName, "");
  EXPECT_EQ(anonymous->ACL.Owner.ObjectTag, "UserObj");
  EXPECT_EQ(anonymous->ACL.Users[0].ObjectName, "");
  EXPECT_EQ(anonymous->ACL.Groups[0].ObjectName, "");
}

TEST_F(AccessDirectoriesTest, LinksStayInsideTheirFolder) {
  vmcontrol::testing::LogCapture logs;
  create("team docs", "team docs");
  settle();
  create("TEAM DOCS 2", "TEAM DOCS");
  create("up", "..");
  settle();
  EXPECT_TRUE(fs::is_symlink(link("Team Docs")));
  EXPECT_EQ(fs::read_symlink(link("Team Docs")), fs::path(data.path() + "/team docs"));
  EXPECT_EQ(std::distance(fs::directory_iterator(links.path()), fs::directory_iterator{}), 1);
  bool clash = false, outside = false;
  for (const auto& l : logs.lines()) {
    clash |= vmcontrol::testing::LogCapture::Has(
        l, "failed to create symlink for access directory TEAM DOCS: symlink already exists");
    outside |= vmcontrol::testing::LogCapture::Has(l, "would not lie inside c:/accessDirectories");
  }
  EXPECT_TRUE(clash);
  EXPECT_TRUE(outside);
}

TEST_F(AccessDirectoriesTest, ListingAndEffectivePermissions) {
  agentcore::acls::ACL shared = owned("u-bob");
  shared.Users = {{0, "", "", "", "u-amy", agentcore::acls::AclRead}};
  shared.Groups = {{0, "", "", "", "g-team", agentcore::acls::AclWrite}};
  shared.OtherPerms = 1;
  create("shared", "shared", shared);
  agentcore::acls::ACL groupOnly = owned("u-bob");
  groupOnly.Groups = {{0, "", "", "", "g-other", 0}, {0, "", "", "", "g-team", agentcore::acls::AclRead}};
  groupOnly.OtherPerms = 1;
  create("groups", "groups", groupOnly);
  create("private", "private");
  // A directory on an unknown drive, and one naming no drive, are inactive.
  AccessDirectory lost;
  lost.ID = "lost";
  lost.DriveID = "gone";
  lost.Path = "x";
  lost.ACL = owned("u-bob");
  lost.ACL.Owner.ObjectTag = "UserObj";
  ASSERT_TRUE(store->CreateAccessDirectory(lost));
  lost.ID = "blank";
  lost.DriveID = "";
  ASSERT_TRUE(store->CreateAccessDirectory(lost));

  auto perms = [&](const std::string& userID) {
    std::map<std::string, agentcore::acls::Permission> out;
    auto l = mgr->GetAccessDirectories({userID});
    EXPECT_TRUE(l) << l.error().text();
    if (l)
      for (const auto& d : *l) out[d.Name] = d.UserPerms;
    return out;
  };
  using M = std::map<std::string, agentcore::acls::Permission>;
  EXPECT_EQ(perms(""), (M{{"shared", 0}, {"groups", 0}, {"private", 0}}));
  EXPECT_EQ(perms("u-bob"), (M{{"shared", 8}, {"groups", 8}, {"private", 8}}));
  // amy: user entry 4 OR team 2 OR her own... groups: other 0 OR team 4 OR OtherPerms for her ID.
  EXPECT_EQ(perms("u-amy"), (M{{"shared", 4 | 2 | 1}, {"groups", 0 | 4 | 1}}));
  EXPECT_EQ(perms("u-cat"), M{});
}

TEST_F(AccessDirectoriesTest, UpdateRenamesAndReplacesTheACL) {
  auto d = create("docs", "docs");
  settle();
  op->take();

  auto same = mgr->UpdateAccessDirectory({d.ID, "", std::nullopt});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Name, "docs");
  settle();
  EXPECT_THAT(op->take(), ElementsAre("apply D:\\docs owner=bob"));

  auto renamed = mgr->UpdateAccessDirectory({d.ID, "my docs", owned("u-amy")});
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(renamed->Name, "my docs");
  EXPECT_EQ(renamed->ACL.Owner.ObjectName, "amy");
  settle();
  EXPECT_EQ(store->GetAccessDirectoryByID(d.ID)->ACL.Owner.ObjectID, "u-amy");
  EXPECT_TRUE(fs::is_symlink(link("Docs")));  // the old link stays
  EXPECT_TRUE(fs::is_symlink(link("My Docs")));
  EXPECT_THAT(op->take(), ElementsAre("apply D:\\docs owner=amy"));

  flaky->failWrites = true;
  auto both = mgr->UpdateAccessDirectory({d.ID, "x", owned("u-bob")});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(), "name write refused; failed to update name\nacl write refused; failed to update acl");
  settle();
  EXPECT_EQ(op->take().size(), 1u);  // the refresh runs all the same

  ASSERT_TRUE(store->UpdateAccessDirectoryACL(d.ID, owned("u-bob")));
  auto missing = mgr->UpdateAccessDirectory({"no-such-id", "x", std::nullopt});
  EXPECT_FALSE(missing);
}

TEST_F(AccessDirectoriesTest, UserHomesAreNeitherUpdatedNorDeleted) {
  auto home = mgr->CreateAccessDirectory({"d1", "Users/bob", "Home of Bob", true, owned("u-bob")});
  ASSERT_TRUE(home);
  EXPECT_EQ(mgr->UpdateAccessDirectory({home->ID, "x", std::nullopt}).error().text(),
            "cannot update user home access directory");
  EXPECT_EQ(mgr->DeleteAccessDirectory({home->ID}).error().text(), "cannot delete user home access directory");
  ASSERT_TRUE(mgr->DeleteUserHomeAccessDirectory("u-bob"));
  EXPECT_TRUE(store->GetAllAccessDirectories()->empty());
}

TEST_F(AccessDirectoriesTest, DeleteRemovesOnlyItsOwnLink) {
  auto a = create("alpha", "shared name");
  settle();
  auto b = create("beta", "SHARED NAME");  // its link clashes with a's
  settle();
  op->take();
  ASSERT_TRUE(mgr->DeleteAccessDirectory({b.ID}));
  settle();
  EXPECT_EQ(fs::read_symlink(link("Shared Name")), fs::path(data.path() + "/alpha"));
  EXPECT_THAT(op->take(), ElementsAre("reset D:\\beta"));
  ASSERT_TRUE(mgr->DeleteAccessDirectory({a.ID}));
  settle();
  EXPECT_FALSE(fs::exists(fs::symlink_status(link("Shared Name"))));
  EXPECT_TRUE(store->GetAllAccessDirectories()->empty());
}

TEST_F(AccessDirectoriesTest, RefreshOrderSelectionAndOwnerlessACLs) {
  create("Users\\bob", "bob");
  create("Users", "users");
  create("Users2", "users2");
  create("Other", "home", agentcore::acls::ACL{});  // no owner: link only
  settle();
  op->take();
  ASSERT_TRUE(mgr->RefreshPermissions({"d1", "Users"}));
  EXPECT_THAT(op->take(), ElementsAre("apply D:\\Users owner=bob", "apply D:\\Users\\bob owner=bob"));
  ASSERT_TRUE(mgr->RefreshPermissions({"d1", ""}));
  EXPECT_THAT(op->take(),
              ElementsAre("apply D:\\Users owner=bob", "apply D:\\Users2 owner=bob", "apply D:\\Users\\bob owner=bob"));
  EXPECT_TRUE(fs::is_symlink(link("Home")));

  ASSERT_TRUE(mgr->RefreshPermissions({"raw", ""}));
  EXPECT_EQ(mgr->RefreshPermissions({"nope", ""}).error().code(), "drive-dne");
  EXPECT_EQ(mgr->RefreshPermissions({"", ""}).error().code(), "drive-dne");
  ASSERT_TRUE(mgr->RefreshAllPermissions());
  settle();
  EXPECT_EQ(op->take().size(), 3u);
}

TEST_F(AccessDirectoriesTest, ParentLookup) {
  create("Projects", "p");
  create("Projects\\A", "pa");
  struct Case {
    std::string path, want;
  } cases[] = {{"Projects/A/x", "pa"}, {"Projects/Ab", "p"}, {"/Projects", "p"}, {"Other", ""}};
  for (const auto& c : cases) {
    auto r = mgr->GetParentAccessDirectory("d1", c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r ? (*r)->Name : "", c.want) << c.path;
  }
}

TEST_F(AccessDirectoriesTest, FixGivesHomesOwnerOnlyACLs) {
  agentcore::acls::ACL loose = owned("u-amy");
  loose.OtherPerms = 7;
  ASSERT_TRUE(mgr->CreateAccessDirectory({"d1", "Users/bob", "Home of Bob", true, loose}));
  ASSERT_TRUE(mgr->CreateAccessDirectory({"d1", "Users/ghost", "Home of Ghost", true, loose}));
  ASSERT_TRUE(mgr->CreateAccessDirectory({"d1", "/", "Root home", true, loose}));  // no account name
  ASSERT_TRUE(mgr->CreateAccessDirectory({"d1", "Users/amy", "Not a home", false, loose}));
  ASSERT_TRUE(mgr->FixAccessDirectories());
  std::map<std::string, std::pair<std::string, agentcore::acls::Permission>> got;
  auto all = store->GetAllAccessDirectories();
  ASSERT_TRUE(all);
  for (const auto& d : *all) got[d.Name] = {d.ACL.Owner.ObjectID, d.ACL.OtherPerms};
  EXPECT_EQ(got["Home of Bob"], std::make_pair(std::string("u-bob"), 0u));
  EXPECT_EQ(got["Home of Ghost"], std::make_pair(std::string("u-amy"), 7u));
  EXPECT_EQ(got["Root home"], std::make_pair(std::string("u-amy"), 7u));
  EXPECT_EQ(got["Not a home"], std::make_pair(std::string("u-amy"), 7u));
}

}  // namespace
}  // namespace vmcontrol::accessdirectories

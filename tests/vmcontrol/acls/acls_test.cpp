// The ACL model, its rights mapping and the driver over the simulated
// Windows security layer.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentcore/acls/acls.h"
#include "base/encoding.h"
#include "base/msgpack.h"
#include "platform/security/security.h"
#include "vmcontrol/acls/driver.h"

namespace vmcontrol::acls {

using agentcore::acls::ACL;
using agentcore::acls::AclDelete;
using agentcore::acls::AclExecute;
using agentcore::acls::AclFullControl;
using agentcore::acls::AclModify;
using agentcore::acls::AclOwner;
using agentcore::acls::AclRead;
using agentcore::acls::AclTakeOwnership;
using agentcore::acls::AclWrite;
using agentcore::acls::Entry;
using agentcore::acls::NewHomeACL;
using agentcore::acls::Permission;

namespace {

namespace sec = platform::security;
namespace fs = std::filesystem;

Entry entry(const std::string& id, Permission perms, const std::string& name = "") {
  return {0, "", "", name, id, perms};
}

TEST(ACLModel, AccessTests) {
  ACL acl;
  acl.Owner = entry("owner", 0);
  acl.Users = {entry("u", 2), entry("u", 4), entry("both", 1), entry("full", 8)};
  acl.Groups = {entry("g", 4), entry("both", 4)};
  acl.OtherPerms = 5;
  EXPECT_TRUE(acl.HasReadAccess("owner") && acl.HasWriteAccess("owner") && acl.HasExecuteAccess("owner"));
  EXPECT_TRUE(acl.HasWriteAccess("u"));  // the first entry counts
  EXPECT_FALSE(acl.HasReadAccess("u"));
  EXPECT_TRUE(acl.HasExecuteAccess("both"));  // users before groups
  EXPECT_FALSE(acl.HasReadAccess("both"));
  EXPECT_FALSE(acl.HasReadAccess("full") || acl.HasWriteAccess("full") || acl.HasExecuteAccess("full"));
  EXPECT_TRUE(acl.HasReadAccess("nowhere") && acl.HasExecuteAccess("nowhere"));
  EXPECT_FALSE(acl.HasWriteAccess("nowhere"));
  EXPECT_EQ(acl.GetUnionOfPermsForMultipleIds({"owner", "g"}), 44u);
  EXPECT_EQ(acl.GetUnionOfPermsForMultipleIds({}), 0u);
  EXPECT_EQ(acl.GetUnionOfPermsForMultipleIds({"nowhere"}), 5u);

  ACL emptyOwner;
  EXPECT_TRUE(emptyOwner.HasWriteAccess(""));
  Entry nobody = emptyOwner.GetPrimaryGroupEntry();
  EXPECT_EQ(nobody.ObjectTag, "GroupObj");
  EXPECT_EQ(nobody.ObjectName, "Nobody");
  EXPECT_EQ(nobody.ObjectID, "Nobody");
  EXPECT_EQ(nobody.Perms, 0u);
  ACL one;
  one.Groups = {entry("g", 1)};
  EXPECT_EQ(one.GetPrimaryGroupEntry().ObjectID, "g");
  EXPECT_TRUE(one.GetExtraGroupsEntries().empty());
  one.Groups.push_back(entry("h", 2));
  ASSERT_EQ(one.GetExtraGroupsEntries().size(), 1u);
  EXPECT_EQ(one.GetExtraGroupsEntries()[0].ObjectID, "h");
}

TEST(ACLModel, HomeACLBytes) {
  ACL home = NewHomeACL("u1", "alice");
  EXPECT_EQ(home.Owner.ObjectName, "alice");
  EXPECT_EQ(home.Owner.ObjectTag, "UserObj");
  EXPECT_EQ(base::hex_encode(base::msgpack::encode(home)),
            "84a56f776e657282a86f626a6563744944a27531a57065726d7308a5757365727390a667726f75707390aa6f746865725065726d"
            "7300");
}

TEST(Translate, MasksOfTheBits) {
  struct Case {
    Permission perms;
    uint32_t mask;
  } cases[] = {{0, 0},          {AclExecute, 0x1200A9}, {AclWrite | AclRead, 0x12019F}, {AclFullControl, 0x1F01FF},
               {AclOwner, 0},   {AclExecute | AclRead, 0x1200A9}, {AclTakeOwnership, 0x180000},
               {1u << 20, 0},   {AclDelete | AclModify, 0x1301BF | 0x110000}};
  for (const auto& c : cases) EXPECT_EQ(Translate(c.perms), c.mask) << c.perms;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("acl-driver-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir / "folder" / "child");
    std::ofstream(dir / "folder" / "child" / "file.txt") << "x";
    folder = (dir / "folder").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  std::shared_ptr<sec::SecurityAPI> security(bool administrator = true) {
    sec::SimulatedOptions o;
    o.HostName = "HOST";
    o.AdministratorAccount = administrator;
    o.Extra = {{"alice", "S-1-5-21-9-9-9-1001", sec::SidNameUse::SidTypeUser},
               {"bob", "S-1-5-21-9-9-9-1002", sec::SidNameUse::SidTypeUser},
               {"team", "S-1-5-21-9-9-9-2001", sec::SidNameUse::SidTypeGroup}};
    return sec::NewSimulatedSecurity(o);
  }
  // "<sid> <mask> <flags>" per entry of the path's DACL.
  std::vector<std::string> dacl(sec::SecurityAPI& api, const std::string& path, bool* isProtected = nullptr) {
    auto bytes = api.GetNamedSecurityInfo(path, sec::SE_FILE_OBJECT, sec::DACL_SECURITY_INFORMATION);
    auto sd = sec::ParseSelfRelativeSD(*bytes);
    if (isProtected) *isProtected = sd->Control & sec::SE_DACL_PROTECTED;
    std::vector<std::string> out;
    for (const auto& a : sd->Dacl->Aces)
      out.push_back(fmt::format("{} {:#x} {}", *sec::ConvertSidToStringSid(a.SID), a.Mask, a.AceFlags));
    return out;
  }
  static ACL sample() {
    ACL acl;
    acl.Owner = entry("alice-id", 0, "alice");
    acl.Users = {entry("bob-id", 6, "bob")};
    acl.Groups = {entry("team-id", 5, "team")};
    return acl;
  }
  fs::path dir;
  std::string folder;
};

TEST_F(DriverTest, SetACLWritesAProtectedDACLAndResetsChildren) {
  auto api = security();
  auto driver = NewACLsPermissionsDriver(nullptr, api);
  ACL acl = sample();
  ASSERT_TRUE(driver->SetACL(folder, &acl, true));
  bool isProtected = false;
  EXPECT_THAT(dacl(*api, folder, &isProtected),
              ::testing::ElementsAre("S-1-5-18 0x10000000 3", "S-1-5-32-544 0x10000000 3",
                                     "S-1-5-21-9-9-9-1001 0x10000000 3", "S-1-5-21-9-9-9-1002 0x12019f 3",
                                     "S-1-5-21-9-9-9-2001 0x1200a9 3"));
  EXPECT_TRUE(isProtected);
  auto child = dacl(*api, (dir / "folder" / "child").string(), &isProtected);
  EXPECT_EQ(child.size(), 5u);
  EXPECT_FALSE(isProtected);
  EXPECT_THAT(child[3], ::testing::EndsWith(" 19"));  // inherited (0x10) and inheritable
  auto file = dacl(*api, (dir / "folder" / "child" / "file.txt").string());
  EXPECT_EQ(file[4], "S-1-5-21-9-9-9-2001 0x1200a9 16");
}

TEST_F(DriverTest, ACLWithoutOwnerIsNotApplied) {
  auto api = security();
  auto driver = NewACLsPermissionsDriver(nullptr, api);
  auto before = dacl(*api, folder);
  ACL acl = sample();
  acl.Owner.ObjectName.clear();
  auto st = driver->SetACL(folder, &acl, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "refusing to set ACL without owner on " + folder);
  EXPECT_EQ(dacl(*api, folder), before);
}

TEST_F(DriverTest, MissingAccountsStopTheSteps) {
  auto api = security();
  auto driver = NewACLsPermissionsDriver(nullptr, api);
  ACL acl = sample();
  acl.Users = {entry("x", 4, "ghost")};
  auto st = driver->SetACL(folder, &acl, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "failed to set ACL for user ghost: LookupAccountNameW reported 0 buffer size: No mapping between account "
            "names and security IDs was done.");
  EXPECT_THAT(dacl(*api, folder), ::testing::ElementsAre("S-1-5-18 0x10000000 3", "S-1-5-32-544 0x10000000 3",
                                                         "S-1-5-21-9-9-9-1001 0x10000000 3"));
  EXPECT_EQ(dacl(*api, (dir / "folder" / "child").string()).size(), 3u);  // not reset: its own mode entries

  auto noAdmin = security(false);
  auto without = NewACLsPermissionsDriver(nullptr, noAdmin);
  auto owner = without->SetACL(folder, &acl, false);
  ASSERT_FALSE(owner);
  EXPECT_THAT(owner.error().text(), ::testing::StartsWith("failed to set ACL for owner alice: "));
  EXPECT_FALSE(without->RemoveACL(folder, false));
}

TEST_F(DriverTest, RemoveACLLeavesSystemAndInheritance) {
  auto api = security();
  auto driver = NewACLsPermissionsDriver(nullptr, api);
  ACL acl = sample();
  ASSERT_TRUE(driver->SetACL(folder, &acl, false));
  std::string child = (dir / "folder" / "child").string();
  ASSERT_TRUE(driver->RemoveACL(child, false));
  bool isProtected = true;
  auto entries = dacl(*api, child, &isProtected);
  EXPECT_FALSE(isProtected);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0], "S-1-5-18 0x10000000 3");  // the one explicit entry
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_THAT(entries[i], ::testing::EndsWith(" 19")) << entries[i];
}

}  // namespace
}  // namespace vmcontrol::acls

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/security/security.h"
#include "platform/security/winapi.h"

namespace platform::security {
namespace {

namespace fs = std::filesystem;

class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("security-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "file.txt") << "x";
  }
  void TearDown() override { fs::remove_all(dir); }
  static SimulatedOptions options(bool xattr = true) {
    SimulatedOptions o;
    o.HostName = "HOST";
    o.ExtendedAttributes = xattr;
    o.Extra = {{"alice", "S-1-5-21-1-2-3-1001", SidNameUse::SidTypeUser},
               {"team", "S-1-5-21-1-2-3-2001", SidNameUse::SidTypeGroup}};
    return o;
  }
  SecurityDescriptor descriptor(SecurityAPI& api, const fs::path& p) {
    auto bytes = api.GetNamedSecurityInfo(p.string(), SE_FILE_OBJECT, 7);
    EXPECT_TRUE(bytes) << bytes.error().text();
    auto sd = ParseSelfRelativeSD(*bytes);
    EXPECT_TRUE(sd);
    return *sd;
  }
  fs::path dir;
};

TEST(Sids, TextAndBinaryForms) {
  auto system = ConvertStringSidToSid("S-1-5-18");
  ASSERT_TRUE(system);
  EXPECT_EQ(*winapi::ConvertRawSidToStringSid(*system), "S-1-5-18");
  EXPECT_EQ(*ConvertSidToStringSid(*ConvertStringSidToSid("S-1-5-21-1-2-3-500")), "S-1-5-21-1-2-3-500");
  EXPECT_EQ(winapi::ConvertRawSidToStringSid(Sid(7, 1)).error().text(),
            "Invalid SID: buffer too short, expected at least 8 bytes, got 7");
  for (const char* bad : {"", "S-1", "X-1-5", "S-1-5-x", "S-2-5-18", "S-1-5-4294967296"})
    EXPECT_FALSE(ConvertStringSidToSid(bad)) << bad;
}

TEST(Descriptors, SelfRelativeRoundTripAndValidity) {
  SecurityDescriptor sd;
  sd.Owner = *ConvertStringSidToSid("S-1-5-18");
  sd.Dacl = Acl{{{ACCESS_ALLOWED_ACE_TYPE, 3, GENERIC_ALL, *ConvertStringSidToSid("S-1-5-32-544")}}};
  sd.Control |= SE_DACL_PROTECTED;
  auto bytes = MakeSelfRelativeSD(sd);
  EXPECT_TRUE(IsValidSecurityDescriptor(bytes));
  auto back = ParseSelfRelativeSD(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->Dacl, *sd.Dacl);
  EXPECT_FALSE(back->Group);
  EXPECT_TRUE(back->Control & SE_DACL_PRESENT);
  bytes.resize(bytes.size() - 3);
  EXPECT_FALSE(IsValidSecurityDescriptor(bytes));
}

TEST(Entries, SetGrantRevokeAndOrder) {
  Sid a = *ConvertStringSidToSid("S-1-5-21-1-1"), b = *ConvertStringSidToSid("S-1-5-21-1-2");
  auto ea = [](uint32_t mask, uint32_t mode, const Sid& s) {
    ExplicitAccess e;
    e.AccessPermissions = mask;
    e.AccessMode = mode;
    e.Inheritance = 3;
    e.Trustee.TrusteeValue = s;
    return e;
  };
  Acl old{{{ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, 1, b}, {ACCESS_ALLOWED_ACE_TYPE, 3, 4, a}}};
  auto acl = SetEntriesInAcl({ea(2, SET_ACCESS, a), ea(8, DENY_ACCESS, b), ea(16, GRANT_ACCESS, a)}, &old);
  ASSERT_TRUE(acl);
  ASSERT_EQ(acl->Aces.size(), 3u);
  EXPECT_EQ(acl->Aces[0].AceType, ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(acl->Aces[1].Mask, 18u);  // set replaced the old 4, grant merged 16
  EXPECT_TRUE(acl->Aces[2].AceFlags & INHERITED_ACE);
  auto revoked = SetEntriesInAcl({ea(0, REVOKE_ACCESS, a)}, &*acl);
  EXPECT_EQ(revoked->Aces.size(), 2u);
  EXPECT_TRUE(SetEntriesInAcl({}, nullptr)->Aces.empty());
  EXPECT_EQ(WindowsErrorCode(SetEntriesInAcl({ea(1, SET_ACCESS, Sid{1})}, nullptr).error()), ERROR_INVALID_PARAMETER);
}

TEST_F(SecurityTest, AccountsAndDeterministicLinuxSids) {
  auto api = NewSimulatedSecurity(options());
  auto sid = [&](const std::string& name) -> std::string {
    auto raw = winapi::GetRawSidForAccountName(*api, name);
    if (!raw) return raw.error().text();
    return *ConvertSidToStringSid(*raw);
  };
  EXPECT_EQ(sid("root"), "S-1-22-1-0");
  EXPECT_EQ(sid("HOST\\root"), "S-1-22-1-0");
  EXPECT_EQ(sid("alice"), "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(sid("NT AUTHORITY\\SYSTEM"), "S-1-5-18");
  EXPECT_THAT(sid("Administrator"), ::testing::MatchesRegex("S-1-5-21-[0-9]+-[0-9]+-[0-9]+-500"));
  EXPECT_EQ(sid("Administrator"), sid("HOST\\Administrator"));  // the same every time
  EXPECT_EQ(sid("OTHER\\root"),
            "LookupAccountNameW reported 0 buffer size: No mapping between account names and security IDs was done.");
  EXPECT_EQ(sid("no-such-account-xyz"),
            "LookupAccountNameW reported 0 buffer size: No mapping between account names and security IDs was done.");
  EXPECT_EQ(winapi::GetRawSidForAccountName(*api, std::string("a\0b", 3)).error().text(),
            "failed to convert account name to UTF16: invalid argument");
}

TEST_F(SecurityTest, PasswordsOfRealAccountsAreNeverChanged) {
  auto api = NewSimulatedSecurity(options());
  EXPECT_TRUE(*winapi::ChangePassword(*api, "alice", "pw"));
  EXPECT_EQ(winapi::ChangePassword(*api, "ghost-account", "pw").error().text(), "Unable to process. 2221");
  EXPECT_EQ(winapi::ChangePassword(*api, "root", "pw").error().text(), "Unable to process. 5");
  EXPECT_EQ(winapi::ChangePassword(*api, std::string("x\0", 2), "pw").error().text(),
            "Unable to encode username to UTF16");
}

TEST_F(SecurityTest, Sessions) {
  auto o = options();
  WTS_SESSION_INFO_1 s;
  s.SessionId = 3;
  s.State = 4;
  s.UserName = "bob";
  o.Sessions = std::vector<WTS_SESSION_INFO_1>{s};
  auto api = NewSimulatedSecurity(o);
  auto sessions = winapi::WTSEnumerateSessionsEx(*api, 0);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].UserName, "bob");
  EXPECT_EQ((*sessions)[0].SessionName, "");
  EXPECT_EQ((*sessions)[0].FarmName, "");
  EXPECT_EQ((*sessions)[0].State, 4u);
  auto console = winapi::WTSEnumerateSessionsEx(*NewSimulatedSecurity(options()), 0);
  ASSERT_EQ(console->size(), 1u);
  EXPECT_EQ((*console)[0].SessionName, "Console");
}

TEST_F(SecurityTest, DescriptorsLiveInTheAttributeOrInMemory) {
  for (bool xattr : {true, false}) {
    auto api = NewSimulatedSecurity(options(xattr));
    auto fresh = descriptor(*api, dir);
    EXPECT_EQ(*ConvertSidToStringSid(*fresh.Owner), fmt::format("S-1-22-1-{}", ::geteuid()));
    ASSERT_TRUE(winapi::SetFilePermissions(*api, "Administrator", {"alice"}, {}, GENERIC_ALL, dir.string(),
                                           SET_ACCESS, 1, true));
    auto sd = descriptor(*api, dir);
    EXPECT_TRUE(sd.Control & SE_DACL_PROTECTED);
    ASSERT_EQ(sd.Dacl->Aces.size(), 1u);
    EXPECT_EQ(sd.Dacl->Aces[0].AceFlags, 3);
    // Another instance sees what the attribute keeps, not what memory keeps.
    auto other = NewSimulatedSecurity(options(xattr));
    EXPECT_EQ(descriptor(*other, dir).Dacl->Aces.size() == 1, xattr) << xattr;
    ASSERT_TRUE(winapi::SetFilePermissions(*api, "Administrator", {}, {"NT AUTHORITY\\SYSTEM"}, GENERIC_ALL,
                                           dir.string(), SET_ACCESS, 2, true));
  }
  auto api = NewSimulatedSecurity(options());
  auto missing = winapi::GetFileSecurityDescriptor(*api, (dir / "nope").string(), 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "The system cannot find the file specified.");
}

}  // namespace
}  // namespace platform::security

/*
 * Checks permission sets, which are bits in a 64-bit number, and roles, which are small numbers.
 * The same bits are viewed as text, as a list of single permissions, through the Has and Mask
 * tests, and as a plain MessagePack number.
 */
#include "agentcore/permissions/permissions.h"

#include <gtest/gtest.h>

namespace agentcore::permissions {
namespace {

// String knows only values with a name of their own, so 20 is "Permission(20)". StringSet splits
// it into bits, lowest first: 20 = 4 + 16, PermFiles and PermUploadFiles. StringSingleOrSet drops
// the braces for a single bit. Bits without a name print as signed numbers, so bit 63 comes out
// negative.
TEST(Permission, Texts) {
  struct Case {
    uint64_t value;
    const char* string;
    const char* set;
    const char* single_or_set;
  } cases[] = {
      {0, "PermNone", "{}", "<none>"},
      {1, "PermUsers", "{PermUsers}", "PermUsers"},
      {20, "Permission(20)", "{PermFiles,PermUploadFiles}", "{PermFiles,PermUploadFiles}"},
      {0x1FFFF, "PermAll",
       "{PermUsers,PermDrives,PermFiles,PermDownloadFiles,PermUploadFiles,PermDocker,PermTerminal,PermTunnel,"
       "PermAccessDirectories,PermKillController,PermGroups,PermStats,PermVPN,PermVMO,PermFilesAsOwner,PermSudo,"
       "PermSFTP}",
       "{PermUsers,PermDrives,PermFiles,PermDownloadFiles,PermUploadFiles,PermDocker,PermTerminal,PermTunnel,"
       "PermAccessDirectories,PermKillController,PermGroups,PermStats,PermVPN,PermVMO,PermFilesAsOwner,PermSudo,"
       "PermSFTP}"},
      {0x20000, "permMax", "{permMax}", "permMax"},
      {0x30000, "Permission(196608)", "{PermSFTP,permMax}", "{PermSFTP,permMax}"},
      {0x40000, "Permission(262144)", "{Permission(262144)}", "Permission(262144)"},
      {286, "Permission(286)", "{PermDrives,PermFiles,PermDownloadFiles,PermUploadFiles,PermAccessDirectories}",
       "{PermDrives,PermFiles,PermDownloadFiles,PermUploadFiles,PermAccessDirectories}"},
      {uint64_t{1} << 63, "Permission(-9223372036854775808)", "{Permission(-9223372036854775808)}",
       "Permission(-9223372036854775808)"},
  };
  for (const auto& c : cases) {
    Permission p(c.value);
    EXPECT_EQ(p.String(), c.string) << c.value;
    EXPECT_EQ(p.StringSet(), c.set) << c.value;
    EXPECT_EQ(p.StringSingleOrSet(), c.single_or_set) << c.value;
  }
}

TEST(Permission, Has) {
  // Has asks whether every asked bit is set, so asking for nothing succeeds even on an empty set.
  EXPECT_TRUE(PermNone.Has(PermNone));
  EXPECT_TRUE(PermAll.Has(PermNone));
  EXPECT_TRUE(PermAll.Has(PermSFTP | PermUsers));
  // One of two asked permissions is not enough.
  EXPECT_FALSE(PermFiles.Has(PermFiles | PermUploadFiles));
  EXPECT_FALSE(PermNone.Has(PermUsers));
  // Mask keeps the common bits: (4 | 2) and (4 | 1) share 4.
  EXPECT_EQ((PermFiles | PermDrives).Mask(PermFiles | PermUsers), PermFiles);
}

TEST(Permission, ToSlice) {
  EXPECT_TRUE(PermNone.ToSlice().empty());
  EXPECT_EQ(PermTunnel.ToSlice(), std::vector<Permission>{PermTunnel});
  // 0x30005 = 0x1 + 0x4 + 0x10000 + 0x20000, four bits listed from the lowest up.
  auto s = Permission(0x30005).ToSlice();
  EXPECT_EQ(s, (std::vector<Permission>{PermUsers, PermFiles, PermSFTP, permMax}));
  EXPECT_EQ(static_cast<int64_t>(s.size()), Permission(0x30005).NumSet());
  // The shift binds tighter than the |, so bits 63 and 0 are set. The unnamed high bit is still
  // listed, last.
  EXPECT_EQ(Permission(uint64_t{1} << 63 | 1).ToSlice().back().Value(), uint64_t{1} << 63);
}

TEST(Role, Texts) {
  EXPECT_EQ(RoleUser.String(), "RoleUser");
  EXPECT_EQ(RoleManager.String(), "RoleManager");
  EXPECT_EQ(Role(7).String(), "Role(7)");
}

TEST(Permission, TravelsAsAPlainNumber) {
  // 286 is 0x011e, written as the uint 16 marker 0xcd and two big-endian bytes.
  EXPECT_EQ(base::msgpack::encode(Permission(286)), std::string("\xcd\x01\x1e", 3));
  Permission p;
  // A signed form is accepted as long as its value is not negative.
  ASSERT_TRUE(base::msgpack::decode(std::string("\xd0\x05", 2), p));  // int 8 form
  EXPECT_EQ(p.Value(), 5u);
  auto neg = base::msgpack::decode(std::string("\xff", 1), p);  // -1
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().text(), "msgpack: cannot decode int64 as unsigned integer (field \"permissions\")");
  Role r;
  ASSERT_TRUE(base::msgpack::decode(std::string("\x01", 1), r));
  EXPECT_EQ(r, RoleManager);
  EXPECT_FALSE(base::msgpack::decode(std::string("\xcd\x01\x00", 3), r));  // 256 does not fit
}

}  // namespace
}  // namespace agentcore::permissions

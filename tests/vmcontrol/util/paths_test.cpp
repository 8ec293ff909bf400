/*
 * Pins down the path, line-ending, nonce, symlink, hiding and user-token helpers by their exact
 * results and error texts. The string and nonce helpers are run on literal inputs and need no file
 * system. The symlink and hiding tests share a fixture that builds a temporary tree for each test,
 * with a "drive" folder as the drive root, so that a target can lie beside the root as well as
 * under it. Several failing calls are also checked for leaving the existing files and links alone.
 */
#include "vmcontrol/util/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/system/file_attributes.h"
#include "vmcontrol/util/nonce.h"

namespace vmcontrol::util {
namespace {

namespace fs = std::filesystem;

// Either separator is accepted and backslashes come out. A ".." never climbs above the start: in
// "a/../../x" the first one removes "a", the second finds nothing to remove and is dropped,
// leaving "x". A path that cancels out gives ".", as does an empty one, but "/" gives an empty
// string.
TEST(CleanRelativePath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", ""},          {"", "."},          {"a/b/", "a\\b"},     {"/a//b/./c", "a\\b\\c"},
      {"a/../b", "b"},    {"../x", "x"},      {"/../x", "x"},       {"a/../../x", "x"},
      {"..\\..\\x", "x"}, {"..", "."},        {"../..", "."},       {"a\\b\\..\\c", "a\\c"},
      {".", "."},         {"./a", "a"},       {"a/./../..", "."},   {"x/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanRelativePath(c.in), c.out) << c.in;
}

// The path is cleaned as a relative one before it is joined, so "../../Windows" under D:\data
// stays inside as D:\data\Windows. A bare "D:" gets no separator, because D:x and D:\x mean
// different places on Windows.
TEST(JoinRelativePath, Table) {
  struct Case {
    const char* root;
    const char* path;
    const char* out;
  } cases[] = {
      {"", "", ""},
      {"D:/", "a/b", "D:\\a\\b"},
      {"D:\\data", "../../Windows", "D:\\data\\Windows"},
      {"D:\\data", "/", "D:\\data"},
      {"D:\\data\\", "x", "D:\\data\\x"},
      {"D:", "x", "D:x"},
      {"C:\\", "..", "C:\\"},
      {"C:/Users//bob/.", "Desktop/../Documents", "C:\\Users\\bob\\Documents"},
      {"\\\\host\\share", "a", "\\\\host\\share\\a"},
      {"", "a/b", "a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinRelativePath(c.root, c.path), c.out) << c.root << " + " << c.path;
}

TEST(UnixToWindowsLineEndings, Table) {
  EXPECT_EQ(UnixToWindowsLineEndings("a\nb\n"), "a\r\nb\r\n");
  // Each "\n" gains a "\r" whatever stands before it, so the conversion must be applied only once:
  // "\r\n" turns into "\r\r\n".
  EXPECT_EQ(UnixToWindowsLineEndings("a\r\nb\r\n"), "a\r\r\nb\r\r\n");
  EXPECT_EQ(UnixToWindowsLineEndings("none"), "none");
}

TEST(IncrementNonce, Table) {
  // The last byte is the least significant: 00 FF carries into the byte before it and becomes 01
  // 00.
  base::Bytes a{0x00, 0xFF};
  ASSERT_TRUE(IncrementNonce(a));
  EXPECT_EQ(a, (base::Bytes{0x01, 0x00}));
  base::Bytes b{0x00, 0x00};
  ASSERT_TRUE(IncrementNonce(b));
  EXPECT_EQ(b, (base::Bytes{0x00, 0x01}));
  // Overflow is reported only after the carry has run through the whole buffer, so a failed call
  // leaves twelve zero bytes, not the old value. A caller must not go on with the buffer after
  // this error.
  base::Bytes full(12, 0xFF);
  auto st = IncrementNonce(full);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exhausted nonce of 12 bytes");
  EXPECT_EQ(full, base::Bytes(12, 0x00));
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array, and root_
    // is copied from it only after the call.
    char tmpl[] = "/tmp/vmcontrol-links-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/drive/data");
  }
  // remove_all deletes symlinks without following them, so links that point out of the tree do no
  // harm here.
  void TearDown() override { fs::remove_all(root_); }
  std::string drive() const { return root_ + "/drive"; }
  std::string root_;
};

TEST_F(LinkTest, CreateMakesMissingFolders) {
  std::string link = drive() + "/Users/bob/Places/data";
  ASSERT_TRUE(CreateSymlink(drive(), drive() + "/data", link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), drive() + "/data");
  // A relative target is taken from the link's folder.
  ASSERT_TRUE(CreateSymlink(drive(), "../../../data", drive() + "/Users/bob/Places/rel"));
  // is_directory follows the link, so this holds only if the target resolves from Places: three
  // levels up is the drive, then data.
  EXPECT_TRUE(fs::is_directory(drive() + "/Users/bob/Places/rel"));
}

TEST_F(LinkTest, CreateRefusesWhatExists) {
  std::ofstream(drive() + "/file") << "x";
  // A regular file and a folder are refused alike, with the same text.
  for (const std::string& at : {drive() + "/file", drive() + "/data"}) {
    auto st = CreateSymlink(drive(), drive() + "/data", at);
    ASSERT_FALSE(st) << at;
    EXPECT_EQ(st.error().text(), "symlink already exists");
  }
  EXPECT_TRUE(fs::is_regular_file(drive() + "/file"));
}

TEST_F(LinkTest, CreateKeepsTheTargetInsideTheRoot) {
  fs::create_directories(root_ + "/outside");
  fs::create_symlink(root_ + "/outside", drive() + "/escape");
  // The relative case starts from the link's folder, so "../../outside" leaves drive/Users and
  // then drive. "escape/x" looks inside by its text but passes through a link that leads out. The
  // last case, ".../drivex", shares the root's characters without being under it, so a bare prefix
  // comparison would let it in.
  struct Case {
    std::string target;
  } cases[] = {{"/etc"}, {root_ + "/outside"}, {"../../outside"}, {drive() + "/escape/x"}, {drive() + "x"}};
  for (const auto& c : cases) {
    auto st = CreateSymlink(drive(), c.target, drive() + "/Users/link");
    ASSERT_FALSE(st) << c.target;
    EXPECT_EQ(st.error().text(), "symlink target \"" + c.target + "\" is outside the drive root");
    EXPECT_FALSE(fs::exists(drive() + "/Users/link"));
  }
  ASSERT_TRUE(CreateSymlink(drive(), drive(), drive() + "/Users/root"));  // the root itself is inside
}

TEST_F(LinkTest, DanglingLinks) {
  std::string link = drive() + "/dangling";
  fs::create_symlink(drive() + "/gone", link);
  // A link whose target is gone counts as missing here, and it is left in place; is_symlink below
  // looks at the link itself.
  auto rm = RemoveSymlink(link);
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().text(), "symlink does not exist");
  EXPECT_TRUE(fs::is_symlink(link));
  // Creation does not report "symlink already exists" for a dangling link. The error comes from
  // the system call instead, with both paths in its text.
  auto mk = CreateSymlink(drive(), drive() + "/data", link);
  ASSERT_FALSE(mk);
  EXPECT_EQ(mk.error().text(), "symlink " + drive() + "/data " + link + ": File exists");
}

TEST_F(LinkTest, RemoveTakesTheLinkNotTheTarget) {
  std::string link = drive() + "/link";
  ASSERT_TRUE(CreateSymlink(drive(), drive() + "/data", link));
  ASSERT_TRUE(RemoveSymlink(link));
  EXPECT_FALSE(fs::exists(link));
  EXPECT_TRUE(fs::is_directory(drive() + "/data"));
  EXPECT_EQ(RemoveSymlink(link).error().text(), "symlink does not exist");
}

TEST_F(LinkTest, HideFile) {
  std::string file = drive() + "/f";
  std::ofstream(file) << "x";
  auto h = HideFile(file);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, file);
  EXPECT_TRUE(*platform::system::GetFileAttributes(file) & platform::system::kFileAttributeHidden);
  ASSERT_TRUE(HideFile(file));  // already hidden: unchanged
  auto missing = HideFile(drive() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "failed to get file attributes: No such file or directory");
  // The length is given because a std::string built from the bare literal would end at the zero
  // byte and never test it.
  auto nul = HideFile(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "failed to convert path to UTF-16: invalid argument");
}

TEST(AcquireUserToken, NeverTouchesAccounts) {
  auto t = AcquireUserToken("bob");
  ASSERT_TRUE(t);
  // The token carries the effective user of this process, whatever account name was asked for.
  EXPECT_EQ(t->uid, ::geteuid());
}

}  // namespace
}  // namespace vmcontrol::util

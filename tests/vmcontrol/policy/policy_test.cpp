/*
 * Checks the rules that decide which targets may touch which paths, as plain yes or no answers
 * without a file system. One set covers file operations and the hidden folder, the other covers
 * access directories, where the answer also depends on the drive.
 */
#include "vmcontrol/policy/policy.h"

#include <gtest/gtest.h>

#include <string>

namespace vmcontrol::policy {
namespace {

TEST(PolicyTest, FileSystemKeepsClientsOutOfTheHiddenFolder) {
  struct Case {
    const char* target;
    const char* path;
    bool allowed;
  };
  // The folder is matched as a whole path part, with either slash as separator, so .morvane.bak
  // and my.morvane are free. Only the plain list_dir may name it, and even that is refused once a
  // NUL follows the name.
  const Case cases[] = {
      {"read", "/.morvane/drive.db", false},
      {"list_dir", "/.morvane", true},
      {"list_dir_elevated", "/.morvane", false},
      {"read", R"(a\.morvane\b)", false},
      {"read", ".morvane", false},
      {"read", "x/.morvane", false},
      {"delete_path_elevated", R"(\.morvane\)", false},
      {"read", "/.morvane.bak", true},
      {"read", "/my.morvane", true},
      {"read", "/docs/a.txt", true},
      {"read", "", true},
      {"upload", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckPermissionForFs("drive", c.path, c.target), c.allowed) << c.target << " " << c.path;
  // The system ends a path at its NUL, where the pattern saw no end.
  for (const char* target : {"read", "list_dir", "rename_elevated"})
    EXPECT_FALSE(CheckPermissionForFs("drive", std::string("sb/.morvane\0", 12), target)) << target;
}

TEST(PolicyTest, AccessDirectoriesKeepTheHomeRootAndHiddenFolder) {
  // Disk number 1 marks the home drive. Number 2 stands for a drive without the extra limits.
  drives::Drive home;
  home.DiskNum = 1;
  drives::Drive other;
  other.DiskNum = 2;
  struct Case {
    const drives::Drive* drive;
    const char* target;
    const char* path;
    bool allowed;
  };
  // On the home drive, creating at the root is refused however the root is spelled: docs/.. climbs
  // back to it, and an empty path means the same. The other drive allows both the root and the
  // hidden folder. Updating, deleting, listing and refreshing are not limited by these rules.
  const Case cases[] = {
      {&home, "create", "/", false},
      {&home, "create", "", false},
      {&home, "create", "\\", false},
      {&home, "create", "//", false},
      {&home, "create", "/.", false},
      {&home, "create", "docs/..", false},
      {&home, "create", "/docs/.morvane", false},
      {&home, "create", "/docs", true},
      {&home, "fixAccessDirectories", "/", false},
      {&other, "create", "/", true},
      {&other, "create", "/.morvane", true},
      {&home, "update", "/", true},
      {&home, "delete", "", true},
      {&home, "list", "/.morvane", true},
      {&home, "refreshPermissions", "/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckPermissionForAccessDirectories("id", c.path, *c.drive, c.target), c.allowed)
        << c.target << " " << c.path << " disk " << c.drive->DiskNum;
  // The path has 14 characters and the NUL makes 15. Creation is refused on both drives, although
  // the second one accepts the folder's plain name, while deletion still goes through.
  const std::string cut("/docs/.morvane\0", 15);
  EXPECT_FALSE(CheckPermissionForAccessDirectories("id", cut, home, "create"));
  EXPECT_FALSE(CheckPermissionForAccessDirectories("id", cut, other, "create"));
  EXPECT_TRUE(CheckPermissionForAccessDirectories("id", cut, home, "delete"));
}

}  // namespace
}  // namespace vmcontrol::policy

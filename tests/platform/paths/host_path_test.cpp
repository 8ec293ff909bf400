#include "platform/paths/host_path.h"

#include <gtest/gtest.h>

namespace platform::paths {
namespace {

TEST(HostPathMapper, ConvertsDrivePaths) {
  HostPathMapper m({{'d', "/srv/disk1/"}, {'C', "/"}});
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"D:/", "/srv/disk1"},
      {"D:", "/srv/disk1"},
      {"d:\\Users\\bob", "/srv/disk1/Users/bob"},
      {"D:/a//b/./c/", "/srv/disk1/a/b/c"},
      {"D:\\a\\..\\..\\..\\etc", "/srv/disk1/etc"},  // never above the letter's folder
      {"C:\\", "/"},
      {"C:\\Windows\\x.txt", "/Windows/x.txt"},
  };
  for (const auto& c : cases) {
    auto r = m.ToHost(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(HostPathMapper, RefusesOtherPaths) {
  HostPathMapper m = HostPathMapper::Default();
  EXPECT_EQ(m.ToHost("E:/x").error().text(), "no host folder for drive E:");
  EXPECT_EQ(m.ToHost("Users\\bob").error().text(), "not a drive path: Users\\bob");
  EXPECT_EQ(m.ToHost("\\\\host\\share").error().text(), "not a drive path: \\\\host\\share");
  EXPECT_EQ(m.ToHost("").error().text(), "not a drive path: ");
  EXPECT_EQ(*m.ToHost("c:/tmp"), "/tmp");
}

}  // namespace
}  // namespace platform::paths

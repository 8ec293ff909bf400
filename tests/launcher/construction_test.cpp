// The launcher object's construction: the cache folder it makes and the
// storage sign-in it is built with.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "catalogue_support.h"
#include "launcher_fixture.h"

namespace launcher {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ConstructionTest : public LauncherFixture {
 protected:
  // A second launcher object in a folder of its own below the fixture's.
  base::Result<std::unique_ptr<MorvaneZorurud>> make(const std::string& folder) {
    Options o;
    o.cache_directory = folder;
    auto made = MorvaneZorurud::New(true, o);
    if (made) (*made)->Cache().close();
    return made;
  }
};

// Folders that New makes get 0755; one that exists keeps its mode, so a
// folder the user narrowed stays narrow.
TEST_F(ConstructionTest, MakesMissingFoldersAndLeavesExistingOnes) {
  EXPECT_EQ(modeOf(cacheDir), 0700u) << "the fixture's folder, made 0700 before New ran";
  const mode_t umask_before = ::umask(022);
  auto made = make(cacheDir + "/made/here");
  ::umask(umask_before);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(modeOf(cacheDir + "/made"), 0755u);
  EXPECT_EQ(modeOf(cacheDir + "/made/here"), 0755u);
  EXPECT_EQ(modeOf(cacheDir), 0700u);

  std::ofstream(cacheDir + "/a-file") << "x";
  auto blocked = make(cacheDir + "/a-file/below");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "creating the launcher cache directory " + cacheDir + "/a-file/below: mkdir " +
                                        cacheDir + "/a-file: not a directory");
}

// Provider settings that cannot be read leave storage sign-in out with the
// reason, logged at the start and given wherever a sign-in is asked for;
// the launcher starts all the same.
TEST_F(ConstructionTest, UnreadableProviderSettingsLeaveStorageSignInOut) {
  const std::string missing = cacheDir + "/no-providers.json";
  ::setenv("ZORURUD_PROVIDERS", missing.c_str(), 1);
  testing::LogCapture log;
  auto made = make(cacheDir + "/second");
  ::unsetenv("ZORURUD_PROVIDERS");
  ASSERT_TRUE(made) << made.error().text();
  const std::string why = "providers file: open " + missing + ": No such file or directory";
  EXPECT_TRUE(log.contains("Storage sign-in is unavailable: " + why));

  const auto& signIn = (*made)->options().sign_in;
  ASSERT_TRUE(signIn);
  auto url = signIn->GetAuthTokenURL("box", "8080");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text(), "storage sign-in is unavailable: " + why);
  auto start = signIn->Start("/proxy/oauth/box", "8080");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().text(), "could not get auth token url storage sign-in is unavailable: " + why);
  bool setUp = false;
  auto finish = signIn->Finish("/proxy/oauth/box/accesstoken", "state", "code", "8080",
                               [&](const oauth::Token&, const oauth::Provider&) -> base::Status {
                                 setUp = true;
                                 return {};
                               });
  ASSERT_FALSE(finish);
  EXPECT_EQ(finish.error().text(), "storage sign-in is unavailable: " + why);
  EXPECT_FALSE(setUp);
}

}  // namespace
}  // namespace launcher

// Vault copies of requests that are not elevated: the per-user process
// reads and writes the local files.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vmcontrol/drives/host_files.h"

#include "vmcontrol/drives/temp_dir.h"
#include "vmcontrol/drives/vault_env.h"
#include "vmcontrol/files/fileops/native.h"
#include "vmcontrol/fs/user_fs.h"
#include "vmcontrol/fs/user_fs_launch.h"

namespace vmcontrol::fs {
namespace {

namespace stdfs = std::filesystem;
using vmcontrol::testing::slurp;
using vmcontrol::testing::spit;


// Run as root, the agent starts the process as another account (nobody),
// so that the files the tests deny are really out of that account's reach.
class UserVault : public testing::VaultEnv {
 protected:
  void SetUp() override {
    VaultEnv::SetUp();
    asRoot_ = ::geteuid() == 0;
    struct passwd* pw = asRoot_ ? ::getpwnam("nobody") : ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    account_ = pw->pw_name;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    stdfs::permissions(tmp_.path(), stdfs::perms::owner_all | stdfs::perms::others_exec | stdfs::perms::group_exec);
    root_ = tmp_.path() + "/d";
    folder_ = tmp_.path() + "/s";
    // The build folder may be out of the other account's reach (a private
    // clone): it runs a copy of the program from here.
    exe_ = USER_FS_PROCESS;
    if (asRoot_) {
      exe_ = tmp_.path() + "/user-fs-process";
      stdfs::copy_file(USER_FS_PROCESS, exe_);
    }
    mkdirOwned(root_);
    UserFileSystemOptions o;
    o.mapper = platform::paths::HostPathMapper({{'D', root_}});
    o.socketFolder = folder_;
    o.executablePath = exe_;
    o.readyTimeout = std::chrono::seconds(20);
    files::fileops::NativeDeps deps;
    deps.mapper = o.mapper;
    deps.userFileSystems = NewUserFileSystems(o);
    op_ = files::fileops::NewNativeFileOperator(deps);
  }
  void TearDown() override {
    pid_t p = static_cast<pid_t>(std::atol(slurp(FingerPidPath(folder_, account_)).c_str()));
    if (p > 0 && IsFingerProcess(p, exe_, uid_)) ::kill(p, SIGKILL);
  }
  base::Context ctx() { return vaultCtx(account_); }
  // A folder of the account's own.
  void mkdirOwned(const std::string& path) {
    stdfs::create_directory(path);
    ASSERT_EQ(::chown(path.c_str(), uid_, gid_), 0);
  }
  // Out of the account's reach: another owner's private file, or no rights.
  void deny(const std::string& path, stdfs::perms keep) {
    if (asRoot_) stdfs::permissions(path, keep & ~(stdfs::perms::group_all | stdfs::perms::others_all));
    else stdfs::permissions(path, keep & ~(stdfs::perms::owner_write | stdfs::perms::owner_read));
  }

  vmcontrol::testing::TempDir tmp_;
  bool asRoot_ = false;
  std::string account_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string root_, folder_, exe_;
  agentcore::files::fileops::FileOperatorPtr op_;
};

TEST_F(UserVault, UploadAndDownloadAsTheUser) {
  std::string body(1500000, 'u');  // more than one piece of the protocol
  mkdirOwned(root_ + "/up");
  spit(root_ + "/up/mine", body);
  spit(root_ + "/up/theirs", "not yours");
  deny(root_ + "/up/theirs", stdfs::perms::owner_read | stdfs::perms::owner_write);
  base::Channel<agentcore::files::fileops::TransferStats> progress(16);
  auto r = op_->Upload(ctx(), "D:\\up", "", "", rootDir_, "s", &progress, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->TransferredFiles, 2);
  EXPECT_EQ(r->TransferredBytes, 1500000);

  auto es = entries(rootDir_);
  ASSERT_TRUE(es.contains("up"));
  std::string up = es["up"]["id"];
  std::string mine;
  auto inside = entries(up);
  for (auto& [name, e] : inside.items()) {
    if (name.starts_with("mine%")) mine = e["id"];
    EXPECT_FALSE(name.starts_with("theirs%"));
  }
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(plainContent(mine), body);

  mkdirOwned(root_ + "/down");
  auto d = op_->DownloadFile(ctx(), "D:\\down", "copy", mine, "s", keyOf(mine), false, false);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(slurp(root_ + "/down/copy"), body);
  EXPECT_FALSE(stdfs::exists(root_ + "/down/copy.part"));
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/down/copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);

  // A folder the user may not write to gets nothing, before any data moves.
  stdfs::create_directory(root_ + "/closed");
  deny(root_ + "/closed", stdfs::perms::owner_all | stdfs::perms::others_read | stdfs::perms::others_exec);
  auto denied = op_->DownloadFile(ctx(), "D:\\closed", "other", mine, "s", keyOf(mine), false, false);
  stdfs::permissions(root_ + "/closed", stdfs::perms::owner_all);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "remote D:\\closed\\other: permission denied");
}

}  // namespace
}  // namespace vmcontrol::fs

#include "vmcontrol/files/fileops/native.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <tuple>

#include <gtest/gtest.h>

#include "vmcontrol/drives/host_files.h"

#include "agentcore/files/fileops/errors.h"
#include "platform/system/fd.h"
#include "platform/system/file_attributes.h"
#include "vmcontrol/connection/request.h"
#include "vmcontrol/drives/fake_runner.h"
#include "vmcontrol/drives/temp_dir.h"

namespace vmcontrol::files::fileops {

using agentcore::files::fileops::FileOperatorPtr;

namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using vmcontrol::testing::slurp;
using vmcontrol::testing::spit;

// Records the ACL it is asked to apply.
class RecordingDriver : public acls::ACLsPermissionsDriver {
 public:
  base::Status RemoveACL(const std::string& path, bool) override {
    removed = path;
    return {};
  }
  base::Status SetACL(const std::string& path, const agentcore::acls::ACL* acl, bool) override {
    setPath = path;
    applied = *acl;
    return {};
  }
  std::string removed, setPath;
  agentcore::acls::ACL applied;
};

base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Runs work, which must not wait on the FIFO at pipe. Work that still runs
// after a generous deadline is released, and the test fails: a waiting
// reader by a writer that comes and goes (flags O_WRONLY), a waiting writer
// by a reader that stays until the work ends (O_RDONLY).
void finishesBesidePipe(const std::string& pipe, int flags, const std::function<void()>& work) {
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "waited on the pipe";
  platform::system::Fd other{::open(pipe.c_str(), flags | O_NONBLOCK)};
  if (flags == O_WRONLY) other.reset();
  done.get();
}

class NativeOperator : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = drive_.path() + "/d";
    stdfs::create_directory(root_);
    NativeDeps deps;
    deps.commandRunner = runner_;
    deps.aclsPermissionsDriver = driver_;
    deps.mapper = platform::paths::HostPathMapper({{'D', root_}});
    op_ = NewNativeFileOperator(deps);
    auto user = std::make_shared<agentcore::users::UserInfo>();
    session_ = std::make_shared<agentcore::users::Session>();
    session_->User = user;
  }
  std::string host(const std::string& rel) const { return root_ + "/" + rel; }
  base::Context withSession() const { return agentcore::connection::WithRequestContext(ctx_, session_, nullptr, {}); }

  TempDir drive_;
  std::string root_;
  std::shared_ptr<testing::FakeRunner> runner_ = std::make_shared<testing::FakeRunner>();
  std::shared_ptr<RecordingDriver> driver_ = std::make_shared<RecordingDriver>();
  FileOperatorPtr op_;
  base::Context ctx_ = base::Context::background();
  std::shared_ptr<agentcore::users::Session> session_;
};

TEST(NameRule, Table) {
  struct Case {
    const char* name;
    const char* code;
  } cases[] = {{"", "empty-file-name"},
               {"a/b", "invalid-file-name"},
               {"a\\b", "invalid-file-name"},
               {"a<b", "invalid-file-name"},
               {"a..b", "invalid-file-name"},
               {"..", "invalid-file-name"},
               {"x{}", "invalid-file-name"},
               {"a.b", nullptr},
               {"{x}", nullptr},
               {"a>b", nullptr},
               {".hidden", nullptr},
               {"naïve 日本", nullptr}};
  for (const auto& c : cases) {
    auto r = validateFileName(c.name);
    if (c.code) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code(), c.code) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

TEST(MoveCommandText, QuotesEveryPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"D:\\a b", "'D:\\a b'"},
               {"D:\\it's", "'D:\\it''s'"},
               {"D:\\x\xE2\x80\x99y", "'D:\\x\xE2\x80\x99\xE2\x80\x99y'"},
               {"\xE2\x80\x98\xE2\x80\x9B", "'\xE2\x80\x98\xE2\x80\x98\xE2\x80\x9B\xE2\x80\x9B'"},
               {"D:\\[1]*;$(x)", "'D:\\[1]*;$(x)'"},
               {"\xE2\x80\x9C", "'\xE2\x80\x9C'"}};  // a double quote mark is no single quote
  for (const auto& c : cases) EXPECT_EQ(shellQuote(c.in), c.out) << c.in;
  EXPECT_EQ(MoveCommand("D:\\a'[1]", "D:\\dest"), "Move-Item -LiteralPath 'D:\\a''[1]' -Destination 'D:\\dest'");
}

TEST_F(NativeOperator, CreateWriteAndRead) {
  ASSERT_TRUE(op_->Create(ctx_, "D:\\", "new.txt", "overwrite", true));
  EXPECT_EQ(slurp(host("new.txt")), "");
  spit(host("new.txt"), "0123456789");
  EXPECT_EQ(op_->Create(ctx_, "D:\\", "new.txt", "overwrite", true).error().code(), "file-exists");
  ASSERT_TRUE(op_->Create(ctx_, "D:\\", "new.txt", "append", true));
  EXPECT_EQ(slurp(host("new.txt")), "0123456789");
  EXPECT_TRUE(IsNotExist(op_->Create(ctx_, "D:\\missing", "x", "append", true).error()));

  ASSERT_TRUE(op_->Write(ctx_, "D:\\new.txt", "append", bytes("ab"), true));
  EXPECT_EQ(slurp(host("new.txt")), "0123456789ab");
  ASSERT_TRUE(op_->Write(ctx_, "D:\\fresh.txt", "append", bytes("xy"), true));
  EXPECT_EQ(slurp(host("fresh.txt")), "xy");
  ASSERT_TRUE(op_->Write(ctx_, "D:\\new.txt", "overwrite", bytes("z"), true));
  EXPECT_EQ(slurp(host("new.txt")), "z");

  spit(host("r.txt"), "0123456789");
  struct Case {
    uint64_t offset, length;
    const char* out;
  } cases[] = {{0, 0, "0123456789"}, {4, 0, "456789"}, {2, 3, "234"}, {8, 5, "89"}, {0, 10, "0123456789"}};
  for (const auto& c : cases) {
    auto r = op_->Read(ctx_, "D:\\r.txt", c.offset, c.length, true);
    ASSERT_TRUE(r) << c.offset << "," << c.length << ": " << r.error().text();
    EXPECT_EQ(base::as_text(*r), c.out) << c.offset << "," << c.length;
  }
  EXPECT_EQ(op_->Read(ctx_, "D:\\r.txt", 10, 1, true).error().text(), "EOF");
  EXPECT_EQ(op_->Read(ctx_, "D:\\r.txt", 10, 0, true)->size(), 0u);
}

TEST_F(NativeOperator, ReadsOnlyRegularFilesAndNoMoreThanAsked) {
  NativeDeps deps;
  deps.mapper = platform::paths::HostPathMapper({{'D', root_}, {'E', "/dev"}});
  auto op = NewNativeFileOperator(deps);
  ASSERT_EQ(::mkfifo(host("pipe").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(host("sock").size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, host("sock").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  stdfs::create_directory(host("dir"));
  spit(host("five"), "hello");
  // Sparse: sizes past the bound without the disk space.
  stdfs::resize_file((spit(host("bound"), ""), host("bound")), kMaxReadLength);
  stdfs::resize_file((spit(host("past"), ""), host("past")), kMaxReadLength + 1);

  struct Case {
    const char* path;
    uint64_t offset, length;
    int64_t size;  // of the bytes read, when err is nullptr
    const char* err;
  };
  const std::string tooMany = " bytes are more than one request may read (67108864); read the file in parts";
  const std::string pastAll = "read D:\\past: 67108865" + tooMany;
  const Case cases[] = {
      {"D:\\pipe", 0, 0, 0, "read D:\\pipe: not a regular file"},
      {"D:\\sock", 0, 0, 0, "read D:\\sock: not a regular file"},
      {"E:\\zero", 0, 16, 0, "read E:\\zero: not a regular file"},
      {"E:\\null", 0, 0, 0, "read E:\\null: not a regular file"},
      {"D:\\dir", 0, 0, 0, "read D:\\dir: is a directory"},
      {"D:\\five", 0, uint64_t{1} << 62, 5, nullptr},
      {"D:\\five", 3, uint64_t{1} << 40, 2, nullptr},
      {"D:\\five", 0, UINT64_MAX, 5, nullptr},  // a negative length: to the end
      {"D:\\bound", 0, 0, kMaxReadLength, nullptr},
      {"D:\\past", 0, 0, 0, pastAll.c_str()},
      {"D:\\past", 0, uint64_t{1} << 62, 0, pastAll.c_str()},
      {"D:\\past", 1, 0, kMaxReadLength, nullptr},
      {"D:\\past", kMaxReadLength - 2, 1 << 20, 3, nullptr},
  };
  finishesBesidePipe(host("pipe"), O_WRONLY, [&] {
    for (const auto& c : cases) {
      auto r = op->Read(ctx_, c.path, c.offset, c.length, true);
      if (c.err) {
        ASSERT_FALSE(r) << c.path << " " << c.offset << "," << c.length;
        EXPECT_EQ(r.error().text(), c.err);
      } else {
        ASSERT_TRUE(r) << c.path << " " << c.offset << "," << c.length << ": " << r.error().text();
        EXPECT_EQ(static_cast<int64_t>(r->size()), c.size) << c.path << " " << c.offset << "," << c.length;
      }
    }
  });
  ::close(sock);
}

TEST_F(NativeOperator, AnOverwriteCutShortLeavesTheOldFile) {
  const std::string old(1 << 20, 'a');
  spit(host("big.txt"), old);
  // Writes stop at 64 KiB with "file too large", as a full disk would stop them.
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  auto* handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = op_->Write(ctx_, "D:\\big.txt", "overwrite", bytes(std::string(1 << 20, 'b')), true);
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::signal(SIGXFSZ, handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write D:\\big.txt: file too large");
  EXPECT_TRUE(slurp(host("big.txt")) == old) << "the old content is gone";
  for (const auto& e : stdfs::directory_iterator(root_)) EXPECT_EQ(e.path().filename(), "big.txt");
}

TEST_F(NativeOperator, AnOverwriteKeepsWhatTheFileWas) {
  spit(host("kept.txt"), "old content");
  ASSERT_EQ(::chmod(host("kept.txt").c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(host("kept.txt").c_str(), 65534, 65534), 0);
  }
  const std::string descriptor("\x01\x00\x04\x80 simulated", 14);
  if (::setxattr(host("kept.txt").c_str(), "user.zorurud.security", descriptor.data(), descriptor.size(), 0) != 0)
    GTEST_SKIP() << "no extended attributes here: " << std::strerror(errno);
  ASSERT_TRUE(platform::system::SetFileAttributes(host("kept.txt"), platform::system::kFileAttributeHidden));
  stdfs::create_symlink("kept.txt", host("link.txt"));
  struct stat before {};
  ASSERT_EQ(::stat(host("kept.txt").c_str(), &before), 0);

  ASSERT_TRUE(op_->Write(ctx_, "D:\\link.txt", "overwrite", bytes("new"), true));
  EXPECT_TRUE(stdfs::is_symlink(host("link.txt")));
  EXPECT_EQ(slurp(host("kept.txt")), "new");
  struct stat after {};
  ASSERT_EQ(::stat(host("kept.txt").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  std::string got(64, '\0');
  ssize_t n = ::getxattr(host("kept.txt").c_str(), "user.zorurud.security", got.data(), got.size());
  ASSERT_GT(n, 0) << std::strerror(errno);
  EXPECT_EQ(got.substr(0, static_cast<size_t>(n)), descriptor);
  EXPECT_EQ(*platform::system::GetFileAttributes(host("kept.txt")) & platform::system::kFileAttributeHidden,
            platform::system::kFileAttributeHidden);

  // A pipe is written in place, without waiting for a reader.
  ASSERT_EQ(::mkfifo(host("pipe").c_str(), 0600), 0);
  finishesBesidePipe(host("pipe"), O_RDONLY, [&] {
    auto r = op_->Write(ctx_, "D:\\pipe", "overwrite", bytes("x"), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "open D:\\pipe: no such device or address");
  });
  EXPECT_TRUE(stdfs::is_fifo(host("pipe")));

  // A file with a second name is written in place, so both names keep it.
  stdfs::create_hard_link(host("kept.txt"), host("second.txt"));
  ASSERT_TRUE(op_->Write(ctx_, "D:\\kept.txt", "overwrite", bytes("shared"), true));
  EXPECT_EQ(slurp(host("second.txt")), "shared");
  if (!root) {
    // A folder that takes no new names still has its files written.
    stdfs::create_directory(host("closed"));
    spit(host("closed/f"), "old");
    stdfs::permissions(host("closed"), stdfs::perms::owner_read | stdfs::perms::owner_exec);
    EXPECT_TRUE(op_->Write(ctx_, "D:\\closed\\f", "overwrite", bytes("new"), true));
    stdfs::permissions(host("closed"), stdfs::perms::owner_all);
    EXPECT_EQ(slurp(host("closed/f")), "new");
  }
}

TEST_F(NativeOperator, ListingAndLookups) {
  stdfs::create_directory(host("dir"));
  stdfs::create_directory(host("empty"));
  spit(host("dir/.secret"), "s");
  spit(host("dir/b.png"), "pic");
  stdfs::create_symlink(host("dir/b.png"), host("dir/link"));

  auto all = op_->ListDirectory(ctx_, "D:\\dir", true, true);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Name, ".secret");
  EXPECT_TRUE((*all)[0].Hidden);
  EXPECT_EQ((*all)[1].ID, "D:\\dir\\b.png");
  EXPECT_EQ((*all)[1].Type, "file");
  EXPECT_EQ((*all)[1].Size, 3);
  EXPECT_EQ((*all)[1].MimeType, "image/png");
  EXPECT_EQ((*all)[1].Perm, 0666u);
  EXPECT_EQ((*all)[2].Type, "symlink");
  EXPECT_EQ((*all)[2].LinkTarget, host("dir/b.png"));

  auto visible = op_->ListDirectory(ctx_, "D:\\dir", false, true);
  ASSERT_EQ(visible->size(), 2u);
  EXPECT_EQ((*visible)[0].Name, "b.png");

  auto empty = op_->ListDirectory(ctx_, "D:\\empty", false, true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(op_->ListDirectory(ctx_, "D:\\dir\\b.png", false, true).error().code(), "not-a-directory");
  EXPECT_EQ(op_->ListDirectory(ctx_, "D:\\nope", false, true).error().code(), "path-dne");

  // Each listed entry is what a look-up of it gives, for every kind.
  stdfs::create_directory(host("dir/sub"));
  stdfs::create_symlink(host("dir/gone"), host("dir/dangling"));
  auto kinds = op_->ListDirectory(ctx_, "D:\\dir", true, true);
  ASSERT_TRUE(kinds) << kinds.error().text();
  ASSERT_EQ(kinds->size(), 5u);
  for (const auto& listed : *kinds) {
    auto alone = op_->GetFile(ctx_, listed.ID, true);
    ASSERT_TRUE(alone) << listed.ID << ": " << alone.error().text();
    auto fields = [](const auto& f) {
      return std::tuple(f.Name, f.Type, f.Size, f.Perm, f.ModTime, f.Hidden, f.LinkTarget, f.MimeType, f.Error);
    };
    EXPECT_EQ(fields(listed), fields(*alone)) << listed.ID;
  }

  auto dir = op_->GetFile(ctx_, "D:\\dir", true);
  EXPECT_EQ(dir->Type, "directory");
  EXPECT_EQ(dir->MimeType, "inode/directory");
  EXPECT_EQ(op_->GetFile(ctx_, "D:\\dir\\link", true)->LinkTarget, host("dir/b.png"));
  auto missing = op_->GetFile(ctx_, "D:\\nope", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "fileoperator: failed to stat path: D:\\nope: lstat D:\\nope: no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(NativeOperator, FoldersDeleteAndRename) {
  auto made = op_->CreateDirectory(ctx_, "D:\\", "sub", true);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->ID, "D:\\sub");
  EXPECT_TRUE(stdfs::is_directory(host("sub")));
  auto again = op_->CreateDirectory(ctx_, "D:\\", "sub", true);
  EXPECT_EQ(again.error().text(), "failed to create directory: mkdir D:\\sub: file exists");
  EXPECT_EQ(op_->CreateDirectory(ctx_, "D:\\", "a{}", true).error().code(), "invalid-file-name");
  EXPECT_EQ(op_->CreateDirectory(ctx_, "D:\\", "", true).error().code(), "empty-file-name");
  EXPECT_EQ(op_->CreateDirectory(ctx_, "D:\\nope", "x", true).error().code(), "path-dne");
  spit(host("f"), "x");
  EXPECT_EQ(op_->CreateDirectory(ctx_, "D:\\f", "x", true).error().code(), "not-a-directory");

  EXPECT_EQ(op_->Delete(ctx_, "D:\\sub", false, true).error().code(), "is-directory");
  spit(host("sub/inner"), "x");
  ASSERT_TRUE(op_->Delete(ctx_, "D:\\sub", true, true));
  EXPECT_FALSE(stdfs::exists(host("sub")));
  ASSERT_TRUE(op_->Delete(ctx_, "D:\\f", false, true));
  EXPECT_EQ(op_->Delete(ctx_, "D:\\f", false, true).error().code(), "path-dne");

  spit(host("a"), "1");
  spit(host("b"), "2");
  EXPECT_TRUE(op_->Rename(ctx_, "D:\\ghost", "ghost", true));  // same name: nothing looked up
  EXPECT_EQ(op_->Rename(ctx_, "D:\\a", "b", true).error().code(), "file-exists");
  EXPECT_EQ(op_->Rename(ctx_, "D:\\ghost", "c", true).error().code(), "path-dne");
  EXPECT_EQ(op_->Rename(ctx_, "D:\\a", "x/y", true).error().code(), "invalid-file-name");
  ASSERT_TRUE(op_->Rename(ctx_, "D:\\a", "c", true));
  EXPECT_EQ(slurp(host("c")), "1");
}

// Counts the per-user file systems asked for; hands out none.
class CountingUserFileSystems : public UserFileSystems {
 public:
  base::Result<std::shared_ptr<fileSystem>> ForAccount(const base::Context&, const std::string&) override {
    ++asked;
    return base::fail("finger: not started in this test");
  }
  int asked = 0;
};

TEST_F(NativeOperator, DownloadRefusesABadNameBeforeThePerUserFileSystem) {
  auto perUser = std::make_shared<CountingUserFileSystems>();
  NativeDeps deps;
  deps.mapper = platform::paths::HostPathMapper({{'D', root_}});
  deps.userFileSystems = perUser;
  auto op = NewNativeFileOperator(deps);
  for (auto [name, code] : {std::pair{"a/b", "invalid-file-name"}, {"", "empty-file-name"}}) {
    auto r = op->DownloadFile(withSession(), "D:\\", name, "file-id", "session", bytes("k"), false, false);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code(), code) << name;
  }
  EXPECT_EQ(perUser->asked, 0);
}

TEST_F(NativeOperator, MoveTakesLiteralPaths) {
  stdfs::create_directory(host("dest"));
  spit(host("it's [1]\xE2\x80\x99"), "m");
  spit(host("dest/taken"), "t");
  spit(host("taken"), "u");
  auto ctx = withSession();
  EXPECT_EQ(op_->Move(ctx, "D:\\taken", "D:\\dest", true).error().code(), "file-exists");
  EXPECT_EQ(op_->Move(ctx_, "D:\\it's [1]\xE2\x80\x99", "D:\\dest", true).error().text(),
            "fileoperator: no session in context");
  ASSERT_TRUE(op_->Move(ctx, "D:\\it's [1]\xE2\x80\x99", "D:\\dest", true));
  EXPECT_EQ(slurp(host("dest/it's [1]\xE2\x80\x99")), "m");
  EXPECT_TRUE(runner_->calls().empty());  // nothing goes through a shell
  auto failed = op_->Move(ctx, "D:\\gone", "D:\\dest", true);
  EXPECT_EQ(failed.error().text(),
            "failed to move file to different device: rename D:\\gone D:\\dest\\gone: no such file or directory");
}

// A tmpfs of its own at a folder, mounted in a mount namespace that this
// thread makes private first, so nothing stays mounted should the test
// die. Needs the right to mount; why() tells what was refused.
class OwnTmpfs {
 public:
  OwnTmpfs(const std::string& at, const char* options) : at_(at) {
    static thread_local bool privateMounts = false;
    if (!privateMounts) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why_ = std::string("no private mount namespace: ") + std::strerror(errno);
        return;
      }
      privateMounts = true;
    }
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0) {
      why_ = std::string("no tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~OwnTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string at_, why_;
  bool mounted_ = false;
};

// Drive D: on the disk the temporary folder is on, E: on a tmpfs of 1 MiB.
class MoveAcrossFileSystems : public NativeOperator {
 protected:
  void SetUp() override {
    NativeOperator::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root: moves across file systems are not tested";
    other_ = drive_.path() + "/e";
    stdfs::create_directory(other_);
    tmpfs_.emplace(other_, "size=1m");
    if (!tmpfs_->mounted()) GTEST_SKIP() << tmpfs_->why();
    NativeDeps deps;
    deps.mapper = platform::paths::HostPathMapper({{'D', root_}, {'E', other_}});
    op_ = NewNativeFileOperator(deps);
  }
  std::string onE(const std::string& rel) const { return other_ + "/" + rel; }
  // Every entry below folder with its kind and content, in name order.
  static std::vector<std::string> tree(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(folder)) {
      std::string rel = stdfs::relative(e.path(), folder).string();
      if (e.is_symlink())
        out.push_back(rel + " -> " + stdfs::read_symlink(e.path()).string());
      else if (e.is_directory())
        out.push_back(rel + "/");
      else if (e.is_regular_file())
        out.push_back(rel + " = " + slurp(e.path().string()));
      else
        out.push_back(rel + " (special)");
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static constexpr struct timespec kStamp = {1600000000, 123456789};
  static void stamp(const std::string& path) {
    const struct timespec times[2] = {kStamp, kStamp};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  static void expectStamped(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mtim.tv_sec, kStamp.tv_sec) << path;
    EXPECT_EQ(st.st_mtim.tv_nsec, kStamp.tv_nsec) << path;
  }
  static uint32_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string other_;
  std::optional<OwnTmpfs> tmpfs_;
};

TEST_F(MoveAcrossFileSystems, AFileKeepsItsContentModeTimesAndAttributes) {
  const std::string f = host("f.txt");
  spit(f, "content");
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  ASSERT_EQ(::setxattr(f.c_str(), "user.zorurud.security", "sd", 2, 0), 0);
  ASSERT_TRUE(platform::system::SetFileAttributes(f, platform::system::kFileAttributeHidden));
  stamp(f);

  auto moved = op_->Move(withSession(), "D:\\f.txt", "E:\\", true);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_FALSE(stdfs::exists(f));
  EXPECT_EQ(tree(other_), std::vector<std::string>{"f.txt = content"});  // no temporary left beside it
  EXPECT_EQ(modeOf(onE("f.txt")), 0640u);
  expectStamped(onE("f.txt"));
  char sd[8] = {};
  ASSERT_EQ(::getxattr(onE("f.txt").c_str(), "user.zorurud.security", sd, sizeof sd), 2);
  EXPECT_EQ(std::string(sd, 2), "sd");
  auto attrs = platform::system::GetFileAttributes(onE("f.txt"));
  ASSERT_TRUE(attrs);
  EXPECT_TRUE(*attrs & platform::system::kFileAttributeHidden);
}

TEST_F(MoveAcrossFileSystems, AFolderMovesWholeWithItsLinksAsLinks) {
  stdfs::create_directories(onE("tree/sub"));
  stdfs::create_directories(onE("tree/empty"));
  stdfs::create_directories(onE("tree/locked"));
  spit(onE("tree/sub/inner.txt"), "inner");
  spit(onE("tree/locked/kept.txt"), "kept");
  stdfs::create_symlink("sub/inner.txt", onE("tree/link"));
  stdfs::create_symlink("/nowhere/at/all", onE("tree/dangling"));
  ASSERT_EQ(::chmod(onE("tree/locked").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(onE("tree").c_str(), 0750), 0);
  for (const char* p : {"tree", "tree/sub", "tree/sub/inner.txt", "tree/link", "tree/locked"}) stamp(onE(p));
  const auto before = tree(onE("tree"));
  stdfs::create_directory(host("dest"));

  auto moved = op_->Move(withSession(), "E:\\tree", "D:\\dest", true);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_FALSE(stdfs::exists(onE("tree")));
  EXPECT_EQ(tree(host("dest/tree")), before);
  EXPECT_EQ(tree(host("dest")).size(), before.size() + 1);  // the folder itself and no temporary
  EXPECT_TRUE(stdfs::is_symlink(host("dest/tree/link")));
  EXPECT_EQ(modeOf(host("dest/tree")), 0750u);
  EXPECT_EQ(modeOf(host("dest/tree/locked")), 0555u);
  for (const char* p : {"tree", "tree/sub", "tree/sub/inner.txt", "tree/link", "tree/locked"})
    expectStamped(host(std::string("dest/") + p));
}

// A copy that fails part way through is removed, and the source stays whole.
TEST_F(MoveAcrossFileSystems, AFailureMidwayLeavesTheSourceWhole) {
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* error;
  } cases[] = {
      {"a pipe inside", [&] { ASSERT_EQ(::mkfifo(host("tree/b/pipe").c_str(), 0600), 0); },
       "failed to move file to different device: copy D:\\tree\\b\\pipe: not a regular file, folder or symbolic "
       "link"},
      {"no room left", [&] { spit(host("tree/b/big.bin"), std::string(2 << 20, 'x')); },
       "failed to move file to different device: copy D:\\tree\\b\\big.bin: no space left on device"},
      {"folders nested too deep",
       [&] {
         std::string deep = host("tree/b");
         for (int i = 0; i < 256; ++i) deep += "/n";
         stdfs::create_directories(deep);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(host("tree"));
    stdfs::create_directories(host("tree/b"));
    spit(host("tree/a.txt"), "a");
    spit(host("tree/b/c.txt"), "c");
    c.make();
    const auto before = tree(host("tree"));
    auto moved = op_->Move(withSession(), "D:\\tree", "E:\\", true);
    ASSERT_FALSE(moved);
    if (c.error)
      EXPECT_EQ(moved.error().text(), c.error);
    else
      EXPECT_TRUE(moved.error().text().ends_with(": folders nested more than 256 deep")) << moved.error().text();
    EXPECT_EQ(tree(host("tree")), before);
    EXPECT_TRUE(tree(other_).empty()) << tree(other_).front();
  }
}

// A folder that holds another file system cannot be moved into it: the
// copy would take in its own copy.
TEST_F(MoveAcrossFileSystems, NotIntoItself) {
  stdfs::create_directories(host("tree/inner"));
  spit(host("tree/a.txt"), "a");
  OwnTmpfs inner(host("tree/inner"), "size=1m");
  ASSERT_TRUE(inner.mounted()) << inner.why();
  auto moved = op_->Move(withSession(), "D:\\tree", "D:\\tree\\inner", true);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(),
            "failed to move file to different device: rename D:\\tree\\inner\\tree: invalid argument");
  EXPECT_TRUE(tree(host("tree/inner")).empty());
  EXPECT_EQ(slurp(host("tree/a.txt")), "a");
}

// The copy is in place before the source goes: a source that can't be
// removed leaves both, and the error says where the copy is.
TEST_F(MoveAcrossFileSystems, ASourceThatStaysIsReported) {
  stdfs::create_directories(host("tree"));
  spit(host("tree/stuck.txt"), "s");
  platform::system::Fd f{::open(host("tree/stuck.txt").c_str(), O_RDONLY)};
  int flags = 0;
  if (::ioctl(f.fd, FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file flags here: " << std::strerror(errno);
  int immutable = flags | FS_IMMUTABLE_FL;
  if (::ioctl(f.fd, FS_IOC_SETFLAGS, &immutable) != 0) GTEST_SKIP() << "no immutable files here";
  struct Release {
    int fd, flags;
    ~Release() { ::ioctl(fd, FS_IOC_SETFLAGS, &flags); }
  } release{f.fd, flags};

  auto moved = op_->Move(withSession(), "D:\\tree", "E:\\", true);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(),
            "failed to move file to different device: remove D:\\tree: operation not permitted; its copy is in "
            "place at E:\\tree");
  EXPECT_EQ(slurp(onE("tree/stuck.txt")), "s");
  EXPECT_EQ(slurp(host("tree/stuck.txt")), "s");
}

TEST_F(NativeOperator, LinksNeverLeadOutOfTheDrive) {
  TempDir outside;
  spit(outside.path() + "/secret", "s");
  stdfs::create_symlink(outside.path(), host("out"));
  stdfs::create_symlink(outside.path() + "/secret", host("secret"));
  stdfs::create_symlink(outside.path() + "/vanished", host("dangling"));

  const std::string refused = ": path leads outside the drive root";
  EXPECT_EQ(op_->Read(ctx_, "D:\\secret", 0, 0, true).error().text(), "open D:\\secret" + refused);
  EXPECT_EQ(op_->Read(ctx_, "D:\\out\\secret", 0, 0, true).error().text(), "open D:\\out\\secret" + refused);
  EXPECT_TRUE(IsPermission(op_->Write(ctx_, "D:\\out\\new", "overwrite", bytes("x"), true).error()));
  EXPECT_TRUE(IsPermission(op_->Write(ctx_, "D:\\dangling", "overwrite", bytes("x"), true).error()));
  EXPECT_FALSE(stdfs::exists(outside.path() + "/new"));
  EXPECT_FALSE(stdfs::exists(outside.path() + "/vanished"));
  EXPECT_TRUE(IsPermission(op_->CreateDirectory(ctx_, "D:\\out", "x", true).error()));
  ASSERT_TRUE(op_->CreateSymlink(ctx_, "D:\\..\\..\\", "D:\\l", true));  // ".." stops at the root
  EXPECT_EQ(stdfs::read_symlink(host("l")).string(), root_);
  EXPECT_TRUE(IsPermission(op_->CreateSymlink(ctx_, "D:\\out\\secret", "D:\\l2", true).error()));
  EXPECT_TRUE(IsPermission(op_->Delete(ctx_, "D:\\out\\secret", false, true).error()));
  EXPECT_TRUE(stdfs::exists(outside.path() + "/secret"));
  EXPECT_TRUE(IsPermission(op_->HideFile(ctx_, "D:\\secret", true).error()));

  // A link may be looked at; one whose target can't be checked is refused.
  EXPECT_EQ(op_->GetFile(ctx_, "D:\\secret", true)->Type, "symlink");
  EXPECT_TRUE(IsPermission(op_->Delete(ctx_, "D:\\dangling", false, true).error()));
}

TEST_F(NativeOperator, NulBytesNeverReachTheSystem) {
  stdfs::create_directories(host("sb/.morvane"));
  spit(host("sb/.morvane/drive.db"), "db");
  const std::string cut = std::string("D:\\sb\\.morvane\0", 15);
  struct Case {
    const char* name;
    std::function<base::Status()> run;
  } cases[] = {
      {"rename", [&] { return op_->Rename(ctx_, cut, "exposed", true); }},
      {"delete", [&] { return op_->Delete(ctx_, cut, true, true); }},
      {"create", [&] { return op_->Create(ctx_, "D:\\", std::string("z\0y", 3), "overwrite", true); }},
      {"write", [&] { return op_->Write(ctx_, cut + "\\x", "overwrite", bytes("x"), true); }},
      {"read",
       [&]() -> base::Status {
         TRY(op_->Read(ctx_, cut + "\\drive.db", 0, 0, true));
         return {};
       }},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text().ends_with(": invalid argument")) << c.name << ": " << r.error().text();
  }
  EXPECT_EQ(slurp(host("sb/.morvane/drive.db")), "db");
  EXPECT_FALSE(stdfs::exists(host("sb/exposed")));
  EXPECT_FALSE(stdfs::exists(host("z")));
}

// The agent's paths are UTF-8: one that is not never reaches the system.
TEST_F(NativeOperator, PathsAndNamesMustBeUTF8) {
  stdfs::create_directory(host("sb"));
  spit(host("sb/f"), "x");
  const char* forms[] = {"made\xC0\xAF.txt", "a\x80", "cut\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "caf\xE9"};
  for (const char* form : forms) {
    const std::string name = form;
    struct Case {
      const char* op;
      std::function<base::Status()> run;
    } cases[] = {
        {"create", [&] { return op_->Create(ctx_, "D:\\sb", name, "overwrite", true); }},
        {"create_dir",
         [&]() -> base::Status {
           TRY(op_->CreateDirectory(ctx_, "D:\\sb", name, true));
           return {};
         }},
        {"rename", [&] { return op_->Rename(ctx_, "D:\\sb\\f", name, true); }},
        {"write", [&] { return op_->Write(ctx_, "D:\\sb\\" + name, "overwrite", bytes("x"), true); }},
        {"link", [&] { return op_->CreateSymlink(ctx_, "D:\\sb\\f", "D:\\sb\\" + name, true); }},
        {"read",
         [&]() -> base::Status {
           TRY(op_->Read(ctx_, "D:\\sb\\" + name, 0, 0, true));
           return {};
         }},
    };
    for (const auto& c : cases) {
      auto r = c.run();
      ASSERT_FALSE(r) << c.op << " " << base::hex_encode(name);
      EXPECT_TRUE(r.error().text().ends_with(": invalid argument")) << c.op << ": " << r.error().text();
    }
  }
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(host("sb"))) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"f"});
}

// An offset no file reaches reads nothing; as a signed number 2^64 - 1 would
// have read the whole file from its start.
TEST_F(NativeOperator, ReadOffsetsPastEveryEndReadNothing) {
  spit(host("r.txt"), "0123456789");
  struct Case {
    uint64_t offset, length;
    const char* out;  // nullptr: the end-of-file error
  } cases[] = {
      {UINT64_MAX, 0, ""}, {UINT64_MAX, 5, nullptr}, {uint64_t{1} << 63, 0, ""},  {uint64_t{1} << 63, 1, nullptr},
      {11, 0, ""},         {11, 3, nullptr},         {2, UINT64_MAX, "23456789"}, {0, uint64_t{1} << 63, "0123456789"},
  };
  for (const auto& c : cases) {
    auto r = op_->Read(ctx_, "D:\\r.txt", c.offset, c.length, true);
    if (!c.out) {
      ASSERT_FALSE(r) << c.offset << "," << c.length;
      EXPECT_EQ(r.error().text(), "EOF") << c.offset << "," << c.length;
      continue;
    }
    ASSERT_TRUE(r) << c.offset << "," << c.length << ": " << r.error().text();
    EXPECT_EQ(base::as_text(*r), c.out) << c.offset << "," << c.length;
  }
  // The last offset a signed number holds is past the end or refused, never the start.
  auto last = op_->Read(ctx_, "D:\\r.txt", INT64_MAX, 0, true);
  EXPECT_TRUE(!last || last->empty());
}

// A link to itself, or to a place below itself, could never be followed.
TEST_F(NativeOperator, ALinkMayNotLeadBackToItself) {
  stdfs::create_directory(host("sub"));
  stdfs::create_directory_symlink(root_, host("sub/up"));  // "sub\up" is the drive's root
  struct Case {
    const char* target;
    const char* link;
  } cases[] = {{"D:\\self", "D:\\self"},
               {"D:\\self\\below", "D:\\self"},
               {"D:\\sub\\up\\self", "D:\\self"},
               {"D:\\sub\\..\\self", "D:\\self"}};
  for (const auto& c : cases) {
    auto r = op_->CreateSymlink(ctx_, c.target, c.link, true);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().text(), std::string("symlink D:\\self: the target ") + c.target + " leads back to the link");
    EXPECT_FALSE(stdfs::is_symlink(host("self"))) << c.target;
  }
  spit(host("sub/file"), "through");
  ASSERT_TRUE(op_->CreateSymlink(ctx_, "D:\\sub\\file", "D:\\self", true));
  EXPECT_EQ(base::as_text(*op_->Read(ctx_, "D:\\self", 0, 0, true)), "through");
}

// Where a path leads, as the system takes it.
TEST_F(NativeOperator, PathsResolveAsTheSystemFollowsThem) {
  stdfs::create_directories(host("real/inner"));
  stdfs::create_directory_symlink(host("real"), host("via"));
  stdfs::create_symlink(host("real/new"), host("dangling"));
  stdfs::create_symlink("loop", host("loop"));
  platform::paths::HostPathMapper mapper({{'D', root_}});
  const std::string real = stdfs::canonical(root_).string();
  struct Case {
    const char* path;
    bool followLast;
    std::string want;  // "": fails
  } cases[] = {
      {"D:\\real\\inner", true, real + "/real/inner"},
      {"D:\\via\\inner", false, real + "/real/inner"},
      {"D:\\via", false, real + "/via"},
      {"D:\\via", true, real + "/real"},
      {"D:\\via\\missing\\deeper", true, real + "/real/missing/deeper"},
      {"D:\\dangling", true, real + "/real/new"},
      {"D:\\dangling", false, real + "/dangling"},
      {"D:\\", false, real},
      {"D:\\loop", true, ""},
      {"D:\\loop", false, real + "/loop"},
  };
  for (const auto& c : cases) {
    auto r = ResolveHostPath(mapper, c.path, c.followLast);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.path;
      continue;
    }
    ASSERT_TRUE(r) << c.path << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.path << " " << c.followLast;
  }
}

TEST_F(NativeOperator, UserRequestsNeedASession) {
  EXPECT_EQ(op_->ListDirectory(ctx_, "D:\\", false, false).error().text(), "finger: no session in context");
  EXPECT_EQ(op_->GetFile(ctx_, "D:\\", false).error().text(), "fileoperator: finger: no session in context");
}

TEST_F(NativeOperator, PermissionsAttributesAndExtension) {
  agentcore::acls::ACL acl;
  acl.Owner.ObjectName = "bob";
  ASSERT_TRUE(op_->ApplyPermission(ctx_, "D:\\", true, acl, true, true));
  EXPECT_TRUE(driver_->setPath.empty());
  ASSERT_TRUE(op_->ApplyPermission(ctx_, "D:\\", false, acl, true, true));
  EXPECT_TRUE(acl.Groups.empty());  // the caller's record is left alone
  ASSERT_EQ(driver_->applied.Groups.size(), 2u);
  EXPECT_EQ(driver_->applied.Groups[0].ObjectName, "Administrators");
  EXPECT_EQ(driver_->applied.Groups[1].ObjectName, "System");
  EXPECT_EQ(driver_->applied.Groups[1].ObjectTag, "GroupObj");
  EXPECT_EQ(driver_->applied.Groups[1].Perms, 40u);
  EXPECT_EQ(driver_->setPath, root_);
  ASSERT_TRUE(op_->ResetPermissions(ctx_, "D:\\", true));
  EXPECT_EQ(driver_->removed, root_);

  EXPECT_EQ(op_->ApplySystemPermissions(ctx_, "D:\\", true).error().text(),
            "fileoperator: no security interface to set permissions with");
  NativeDeps deps;
  deps.mapper = platform::paths::HostPathMapper({{'D', root_}});
  deps.security = platform::security::NewSimulatedSecurity({.ExtendedAttributes = false});
  auto withSecurity = NewNativeFileOperator(deps);
  stdfs::create_directory(host(".morvane"));
  auto applied = withSecurity->ApplySystemPermissions(ctx_, "D:/", true);
  EXPECT_TRUE(applied) << applied.error().text();

  spit(host("plain"), "p");
  EXPECT_EQ(*op_->HideFile(ctx_, "D:\\plain", false), "D:\\plain");
  EXPECT_EQ(*platform::system::GetFileAttributes(host("plain")) & platform::system::kFileAttributeHidden,
            platform::system::kFileAttributeHidden);
  EXPECT_EQ(*op_->HideFile(ctx_, "D:\\plain", false), "D:\\plain");
  EXPECT_EQ(*op_->UnhideFile(ctx_, "D:\\plain", false), "D:\\plain");
  EXPECT_EQ(*platform::system::GetFileAttributes(host("plain")) & platform::system::kFileAttributeHidden, 0u);
  EXPECT_EQ(op_->HideFile(ctx_, std::string("D:\\a\0b", 6), false).error().text(),
            "failed to convert path to UTF-16: invalid argument");
  EXPECT_EQ(op_->HideFile(ctx_, "D:\\nope", false).error().text().rfind("failed to get file attributes: ", 0), 0u);
  EXPECT_EQ(op_->AddExecutableExtension(ctx_, "tool.exe", false), "tool.exe.exe");
}

}  // namespace
}  // namespace vmcontrol::files::fileops

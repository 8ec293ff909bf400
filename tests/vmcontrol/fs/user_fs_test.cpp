/*
 * Checks that file requests can be served by a separate process per account, reached by gRPC over
 * a Unix socket. The first tests launch nothing: they pin message bytes, mode and time conversion,
 * the mapping of statuses to file errors, and the checks on the socket folder and its peer. The
 * others run a real process: a request carrying an account goes through the native operator, or
 * through a file system taken directly from ForAccount, to the process, which works on a temporary
 * folder standing for drive D:. The recorded pid tells a reused process from a new one and lets
 * the teardown stop it.
 */
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "vmcontrol/drives/host_files.h"

#include "agentcore/files/fileops/errors.h"
#include "support/wait.h"
#include "vmcontrol/connection/request.h"
#include "vmcontrol/drives/temp_dir.h"
#include "vmcontrol/fs/user_fs.h"
#include "vmcontrol/fs/user_fs_grpc.h"
#include "vmcontrol/fs/user_fs_launch.h"
#include "vmcontrol/log_capture.h"

namespace vmcontrol::fs {
namespace {

namespace stdfs = std::filesystem;
using files::fileops::IsExist;
using files::fileops::IsNotExist;
using files::fileops::IsPermission;
using vmcontrol::testing::slurp;
using vmcontrol::testing::spit;

base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
std::string text(const base::Bytes& b) { return std::string(base::as_text(b)); }

// The effective user, to agree with the geteuid() checks below; getpwuid returns null when the id
// has no passwd entry.
std::string currentUser() {
  struct passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "tester";
}

TEST(FingerProtocol, FileInfoBytesAndEmptyReplies) {
  rozazuz::FileInfo info;
  info.set_name("a.txt");
  info.set_size(3);
  info.set_mode(0x800001ED);  // directory, 0o755
  info.set_mod_time(1000000000);
  info.set_is_dir(true);
  // The literal is split around "a.txt" because a hex escape takes every hex digit that follows:
  // "\x05a" would be read as one character. The numbers are varints, seven bits per byte with the
  // lowest first, so ed 83 80 80 08 is 0x6d + (3 << 7) + (8 << 28) = 0x800001ED.
  std::string want = std::string("\x0a\x05" "a.txt" "\x10\x03" "\x18\xed\x83\x80\x80\x08" "\x20\x80\x94\xeb\xdc\x03" "\x28\x01");
  EXPECT_EQ(info.SerializeAsString(), want);

  rozazuz::WriteFileResponse empty;
  // A message with no fields is zero bytes on the wire, so an empty reply has to parse as a valid
  // one.
  EXPECT_EQ(empty.SerializeAsString(), "");
  EXPECT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(rozazuz::FileInfo::descriptor()->file()->name(), "fs.proto");
  // The package is part of the gRPC method path, so changing it would cut off a peer that still
  // uses the old name.
  EXPECT_EQ(rozazuz::FileInfo::descriptor()->file()->package(), "rozazuz");
}

TEST(FingerProtocol, KindComesFromTheModeWord) {
  rozazuz::FileInfo info;
  info.set_name("photos");
  info.set_mode(0755);  // no kind bits although the entry says directory
  info.set_is_dir(true);
  // Nanoseconds since the epoch: this is 1.5 s before 1970, and both the sign and the half second
  // must survive the conversion in each direction.
  info.set_mod_time(-1500000000);
  auto fi = infoFromProto(info);
  auto f = files::fileops::fileFromInfo("D:\\photos", fi);
  EXPECT_EQ(f.Type, agentcore::files::kTypeFile);
  EXPECT_EQ(f.MimeType, "inode/directory");
  EXPECT_EQ(fi.modTime.time_since_epoch(), std::chrono::milliseconds(-1500));
  EXPECT_EQ(protoFromInfo(fi).mod_time(), -1500000000);
}

TEST(FingerProtocol, StatusCodesBecomeFileErrors) {
  struct Case {
    grpc::StatusCode code;
    const char* text;
    // The one predicate that must accept the error; nullptr when none of the three may.
    bool (*test)(const base::Error&);
  } cases[] = {
      {grpc::StatusCode::NOT_FOUND, "remote D:\\x: file does not exist", IsNotExist},
      {grpc::StatusCode::ALREADY_EXISTS, "remote D:\\x: file already exists", IsExist},
      {grpc::StatusCode::PERMISSION_DENIED, "remote D:\\x: permission denied", IsPermission},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "rpc error: code = ResourceExhausted desc = too big", nullptr},
      {grpc::StatusCode::UNKNOWN, "rpc error: code = Unknown desc = too big", nullptr},
  };
  for (const auto& c : cases) {
    // The three mapped codes drop the server's "too big" for a fixed text with the path; the other
    // codes keep the code's name and the message.
    auto r = grpcToOSError("D:\\x", grpc::Status(c.code, "too big"));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
    // The unary plus turns each function into a pointer that can be compared with c.test, so a
    // predicate has to be true for its own case and false for the rest.
    for (auto* t : {+IsNotExist, +IsExist, +IsPermission}) EXPECT_EQ(t(r.error()), t == c.test) << c.text;
  }
  EXPECT_TRUE(grpcToOSError("D:\\x", grpc::Status::OK));
}

TEST(FingerFiles, SocketFolderIsTheAgentsAndSticky) {
  testing::TempDir tmp;
  // Neither a nor b exists yet, so the parents have to be created as well.
  std::string folder = tmp.path() + "/a/b/rozazuz";
  ASSERT_TRUE(PrepareFingerFolder(folder));
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  // With the sticky bit every account can add its files here but not remove those of another. The
  // mask drops the file type and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 01777u);

  std::string link = tmp.path() + "/link";
  // The link leads to a folder that was just accepted; it is refused because the path itself is
  // not a directory.
  stdfs::create_directory_symlink(folder, link);
  auto r = PrepareFingerFolder(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to create socket directory: " + link + " is not a directory");

  // Only root can give a folder away with chown, so other users skip this part.
  if (::geteuid() == 0) {  // a folder of another account is refused
    std::string foreign = tmp.path() + "/foreign";
    stdfs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto f = PrepareFingerFolder(foreign);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "failed to create socket directory: " + foreign + " is not owned by the agent");
  }
}

TEST(FingerFiles, PeerMustBeTheAccount) {
  testing::TempDir tmp;
  std::string path = tmp.path() + "/x.sock";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  // The socket was bound by this very process, so its own user id is accepted and the next higher
  // one is not.
  EXPECT_TRUE(CheckFingerPeer(path, ::geteuid()));
  auto r = CheckFingerPeer(path, ::geteuid() + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("{} is not a socket of user id {}", path, ::geteuid() + 1));
  ::close(s);
}

// The native operator over drive D: with its requests that are not
// elevated served by the per-user process.
class PerUserProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/d";
    folder_ = tmp_.path() + "/s";
    // Only the drive's folder is made here. The socket folder is left to the code under test, and
    // RefusedAccountsStartNothing relies on its absence.
    stdfs::create_directory(root_);
    account_ = currentUser();
    start(USER_FS_PROCESS, std::chrono::seconds(20));
  }
  void TearDown() override {
    // The process outlives the operator by design; the test stops it.
    stopIfOurs(recordedPid());
  }
  // Builds a fresh operator without launching anything: the process starts with the first request
  // that needs it. Tests call this again to get another program or timeout, or an operator that
  // has no connection yet.
  void start(const std::string& exe, std::chrono::milliseconds timeout) {
    UserFileSystemOptions o;
    o.mapper = platform::paths::HostPathMapper({{'D', root_}});
    o.socketFolder = folder_;
    o.executablePath = exe;
    o.readyTimeout = timeout;
    files::fileops::NativeDeps deps;
    deps.mapper = o.mapper;
    deps.userFileSystems = NewUserFileSystems(o);
    // Kept so that tests can call the account's file system directly, through the same object the
    // operator uses.
    ufs_ = deps.userFileSystems;
    op_ = files::fileops::NewNativeFileOperator(deps);
  }
  // The account name in the session decides whose process serves the request.
  base::Context ctx(const std::string& account) {
    auto session = std::make_shared<agentcore::users::Session>();
    session->User = std::make_shared<agentcore::users::UserInfo>();
    session->User->AccountName = account;
    return agentcore::connection::WithRequestContext(base::Context::background(), session, nullptr, {});
  }
  base::Context ctx() { return ctx(account_); }
  // atol gives 0 for text that is not a number, which callers treat as no process.
  pid_t recordedPid() { return static_cast<pid_t>(std::atol(slurp(FingerPidPath(folder_, account_)).c_str())); }
  // Only a process that is the per-user program (a pid may be reused).
  static void stopIfOurs(pid_t p) {
    // The p > 0 test matters: kill() with 0 or a negative pid signals whole process groups.
    if (p > 0 && IsFingerProcess(p, USER_FS_PROCESS, ::geteuid())) ::kill(p, SIGKILL);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; callers assert
  // that the result is not null.
  std::shared_ptr<files::fileops::fileSystem> userFS() {
    auto fs = ufs_->ForAccount(ctx(), account_);
    EXPECT_TRUE(fs) << fs.error().text();
    return fs ? *fs : nullptr;
  }

  testing::TempDir tmp_;
  std::string root_, folder_, account_;
  std::shared_ptr<files::fileops::UserFileSystems> ufs_;
  agentcore::files::fileops::FileOperatorPtr op_;
};

TEST_F(PerUserProcess, StartedOnceAndReused) {
  testing::LogCapture log;
  // The final false marks the request as not elevated, which sends it to the per-user process;
  // this first one launches it.
  ASSERT_TRUE(op_->Write(ctx(), "D:\\a.txt", agentcore::files::kModeOverwrite, bytes("hello"), false));
  pid_t first = recordedPid();
  ASSERT_GT(first, 0);
  EXPECT_TRUE(IsFingerProcess(first, USER_FS_PROCESS, ::geteuid()));
  // One property is wrong at a time, here the user and next the program, to show that both have to
  // match.
  EXPECT_FALSE(IsFingerProcess(first, USER_FS_PROCESS, ::geteuid() + 1));
  EXPECT_FALSE(IsFingerProcess(first, "/bin/sleep", ::geteuid()));
  ASSERT_TRUE(op_->Write(ctx(), "D:\\a.txt", agentcore::files::kModeAppend, bytes(" world"), false));
  EXPECT_EQ(slurp(root_ + "/a.txt"), "hello world");
  // Length 0 reads to the end: from offset 6, "hello world" leaves "world".
  auto read = op_->Read(ctx(), "D:\\a.txt", 6, 0, false);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(text(*read), "world");
  spit(root_ + "/.hidden", "");
  stdfs::create_directory(root_ + "/sub");
  auto list = op_->ListDirectory(ctx(), "D:\\", false, false);
  ASSERT_TRUE(list) << list.error().text();
  // Three entries exist, but .hidden is left out of this listing.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "a.txt");
  EXPECT_EQ((*list)[1].Type, agentcore::files::kTypeDirectory);
  EXPECT_EQ(recordedPid(), first);

  size_t launches = 0;
  // The capture was created before the first request, so it covers every launch; each matching
  // line adds 1.
  for (const auto& l : log.lines()) launches += testing::LogCapture::Has(l, "Launched finger process for user");
  EXPECT_EQ(launches, 1u);
  struct stat st {};
  ASSERT_EQ(::lstat(FingerLogPath(folder_, account_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::lstat(FingerSocketPath(folder_, account_).c_str(), &st), 0);
  // Connecting to a Unix socket on Linux needs write permission on it, so 0600 keeps other
  // ordinary accounts out, while the log above is readable by all.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PerUserProcess, ErrorsAndReadOffsets) {
  auto fs = userFS();
  ASSERT_TRUE(fs);
  auto missing = fs->Stat("D:\\nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "remote D:\\nope: file does not exist");
  EXPECT_TRUE(IsNotExist(missing.error()));
  ASSERT_TRUE(fs->Mkdir("D:\\dir", 0770));
  auto again = fs->Mkdir("D:\\dir", 0770);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsExist(again.error())) << again.error().text();
  // Root is not stopped by permission bits, so the denial can only be seen as another user.
  if (::geteuid() != 0) {
    spit(root_ + "/dir/secret", "x");
    stdfs::permissions(root_ + "/dir", stdfs::perms::none);
    auto denied = fs->ReadFile("D:\\dir\\secret", 0, 0);
    // Restored before the assertions, so that a failed one does not leave a folder the cleanup
    // cannot enter.
    stdfs::permissions(root_ + "/dir", stdfs::perms::owner_all);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().text(), "remote D:\\dir\\secret: permission denied");
    EXPECT_TRUE(IsPermission(denied.error()));
  }

  spit(root_ + "/f", "0123456789");
  spit(root_ + "/empty", "");
  struct Case {
    const char* path;
    // Length 0 means up to the end, and a length past the end is cut: offset 7 with length 10
    // gives the 3 bytes "789". Starting at the end of a file that has content is an EOF error,
    // while an empty file read from 0 succeeds with nothing.
    int64_t offset, length;
    const char* want;  // nullptr: the read fails with the text in err
    const char* err;
  } cases[] = {
      {"D:\\empty", 0, 0, "", nullptr},
      {"D:\\f", 10, 4, nullptr, "rpc error: code = Unknown desc = EOF"},
      {"D:\\f", 7, 10, "789", nullptr},
      {"D:\\f", 5, 0, "56789", nullptr},
      {"D:\\f", 0, 0, "0123456789", nullptr},
  };
  for (const auto& c : cases) {
    auto r = fs->ReadFile(c.path, c.offset, c.length);
    if (c.want) {
      ASSERT_TRUE(r) << c.path << " " << c.offset << ": " << r.error().text();
      EXPECT_EQ(text(*r), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
  ASSERT_TRUE(fs->WriteFile("D:\\f", bytes("ab"), 0770, 12));
  // Writing at 12 in a 10-byte file keeps the old content and fills the gap with two zero bytes:
  // 12 + 2 = 14. The length is given because the literal contains zeros.
  EXPECT_EQ(slurp(root_ + "/f"), std::string("0123456789\0\0ab", 14));
  ASSERT_TRUE(fs->Symlink("D:\\f", "D:\\ln"));
  auto dest = fs->Readlink("D:\\ln");
  ASSERT_TRUE(dest);
  // The link stores the host path, not the D: path it was asked for with.
  EXPECT_EQ(*dest, root_ + "/f");
  auto ln = fs->Lstat("D:\\ln");
  ASSERT_TRUE(ln);
  EXPECT_TRUE(ln->mode & files::fileops::kModeSymlink);
  ASSERT_TRUE(fs->Rename("D:\\f", "D:\\g"));
  ASSERT_TRUE(fs->RemoveAll("D:\\dir"));
  ASSERT_TRUE(fs->RemoveAll("D:\\dir"));  // already gone is success
  ASSERT_TRUE(fs->Remove("D:\\g"));
  EXPECT_FALSE(stdfs::exists(root_ + "/g"));

  // The request's end ends its calls.
  auto cancelled = base::Context::with_cancel(ctx());
  cancelled.cancel();
  auto late = ufs_->ForAccount(cancelled, account_);
  // A cancelled context still gets a file system; it is the call made through it that fails.
  ASSERT_TRUE(late);
  auto r = (*late)->Stat("D:\\");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("rpc error: code = Canceled desc = ")) << r.error().text();
}

TEST_F(PerUserProcess, ReadsAreBoundedAndOfRegularFilesOnly) {
  auto fs = userFS();
  ASSERT_TRUE(fs);
  // Opening a pipe for reading normally blocks until a writer appears, so the process has to
  // reject it before it waits.
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  spit(root_ + "/five", "hello");
  spit(root_ + "/past", "");
  // One byte above the limit: 67108864 + 1.
  stdfs::resize_file(root_ + "/past", files::fileops::kMaxReadLength + 1);  // sparse
  const std::string unknown = "rpc error: code = Unknown desc = ";
  struct Case {
    const char* path;
    // The huge length on a 5-byte file shows that the reply is sized by the file and not by the
    // request.
    int64_t offset, length;
    const char* want;  // nullptr: the read fails with err
    std::string err;
  } cases[] = {
      {"D:\\five", 0, int64_t{1} << 62, "hello", ""},
      {"D:\\pipe", 0, 0, nullptr, unknown + "read " + root_ + "/pipe: not a regular file"},
      {"D:\\past", 0, 0, nullptr,
       unknown + "read " + root_ +
           "/past: 67108865 bytes are more than one request may read (67108864); read the file in parts"},
  };
  // A read that waits on the pipe holds the process: the test releases it
  // by opening the pipe's other end, then fails.
  auto reads = std::async(std::launch::async, [&] {
    for (const auto& c : cases) {
      auto r = fs->ReadFile(c.path, c.offset, c.length);
      if (c.want) {
        // A failed ASSERT leaves only the lambda, skipping the remaining cases; the test body goes
        // on.
        ASSERT_TRUE(r) << c.path << ": " << r.error().text();
        EXPECT_EQ(text(*r), c.want);
      } else {
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().text(), c.err);
      }
    }
  });
  if (reads.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "a read waited on the pipe";
    // O_NONBLOCK keeps the test from hanging here itself: with no reader on the pipe, the open
    // fails at once.
    int writer = ::open((root_ + "/pipe").c_str(), O_WRONLY | O_NONBLOCK);
    reads.wait();
    ::close(writer);
  }
  reads.get();
}

TEST_F(PerUserProcess, ALinkIsMadeOnlyUnderItsWholeName) {
  auto fs = userFS();
  ASSERT_TRUE(fs);
  spit(root_ + "/five", "hello");
  // The length 7 keeps the zero byte and the x after it. Cut at the zero, the name would be D:\ln,
  // and a link would appear under a name nobody asked for.
  auto link = fs->Symlink("D:\\five", std::string("D:\\ln\0x", 7));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "rpc error: code = InvalidArgument desc = path is not absolute");
  // symlink_status looks at the link itself, so even a dangling one would be found.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_ + "/ln")));
}

TEST_F(PerUserProcess, StartsAgainWhenTheProcessIsGone) {
  // Short enough to see a dead connection soon, long enough for the
  // client's 2 s reconnection pauses to find a slow-starting process.
  start(USER_FS_PROCESS, std::chrono::seconds(8));
  ASSERT_TRUE(userFS());
  pid_t first = recordedPid();
  // SIGKILL leaves the process no chance to clean up, so the restart has to cope with whatever
  // files it left behind.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // A call already on its way when the process ends fails as it comes; the
  // next action finds the connection not ready and starts a new process.
  auto st = op_->GetFile(ctx(), "D:\\", false);
  // Only Unavailable is accepted as the first failure, and a single retry must then succeed.
  if (!st) {
    EXPECT_TRUE(st.error().text().starts_with("fileoperator: failed to stat path: D:\\: rpc error: code = Unavailable desc = "))
        << st.error().text();
    st = op_->GetFile(ctx(), "D:\\", false);
  }
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_NE(recordedPid(), first);
  EXPECT_TRUE(IsFingerProcess(recordedPid(), USER_FS_PROCESS, ::geteuid()));
}

TEST_F(PerUserProcess, StalePidFilesStopNothingElse) {
  ASSERT_TRUE(PrepareFingerFolder(folder_));
  // Content that is no pid at all must not prevent the start.
  spit(FingerPidPath(folder_, account_), "not a number\n");
  ASSERT_TRUE(userFS());
  pid_t first = recordedPid();
  ASSERT_GT(first, 0);

  // A pid file naming another program: that program keeps running.
  pid_t other = ::fork();
  // The child leaves through _exit if exec fails, so it never runs the rest of the tests or the
  // parent's exit handlers.
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(other, 0);
  // Once it has exec'd, it is another program.
  auto exe = "/proc/" + std::to_string(other) + "/exe";
  ASSERT_TRUE(test_support::waitUntil([&] {
    // With the error code, an unreadable link gives an empty path and another try instead of an
    // exception.
    std::error_code ec;
    return stdfs::read_symlink(exe, ec).filename() == "sleep";
  }));
  spit(FingerPidPath(folder_, account_), " " + std::to_string(other) + "\n");
  start(USER_FS_PROCESS, std::chrono::seconds(20));  // a new operator has no connection yet
  ASSERT_TRUE(userFS());
  // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended.
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the other program was stopped";
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_NE(recordedPid(), other);
  // The pid file was overwritten above, so TearDown can no longer find this process.
  stopIfOurs(first);
}

TEST_F(PerUserProcess, LinksInTheFolderAreNotFollowed) {
  // The folder is prepared early so that the links are in place before the process is launched.
  ASSERT_TRUE(PrepareFingerFolder(folder_));
  std::string victim = tmp_.path() + "/victim";
  spit(victim, "keep");
  stdfs::create_symlink(victim, FingerPidPath(folder_, account_));
  stdfs::create_symlink(victim, FingerLogPath(folder_, account_));
  ASSERT_TRUE(userFS());
  // Writing the pid or the log through a link would have changed this file; the links must be
  // replaced by files of their own instead.
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(stdfs::is_symlink(FingerPidPath(folder_, account_)));
  EXPECT_FALSE(stdfs::is_symlink(FingerLogPath(folder_, account_)));
  EXPECT_TRUE(IsFingerProcess(recordedPid(), USER_FS_PROCESS, ::geteuid()));
}

TEST_F(PerUserProcess, RefusedAccountsStartNothing) {
  // The account name goes into the paths of the socket, pid and log files, so "../x" could lead
  // out of the folder.
  for (const char* name : {"", "../x"}) {
    auto r = op_->Read(ctx(name), "D:\\a", 0, 0, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string(*name ? "finger: invalid account name \"../x\"" : "finger: empty account name"));
  }
  // The refusal comes before anything is prepared: not even the socket folder exists.
  EXPECT_FALSE(stdfs::exists(folder_));
}

TEST_F(PerUserProcess, AProcessThatNeverListensTimesOut) {
  // This program exits at once and never opens a socket, so only the 600 ms limit ends the wait.
  start("/bin/true", std::chrono::milliseconds(600));
  auto r = op_->Read(ctx(), "D:\\a", 0, 0, false);
  ASSERT_FALSE(r);
  std::string q = "\"" + account_ + "\"";
  // Only the beginning is compared, because the connection state named at the end can differ
  // between runs.
  EXPECT_TRUE(r.error().text().starts_with("finger: failed to connect to socket for user " + q +
                                           ": finger gRPC connection for user " + q + " timed out waiting in state "))
      << r.error().text();
}

}  // namespace
}  // namespace vmcontrol::fs

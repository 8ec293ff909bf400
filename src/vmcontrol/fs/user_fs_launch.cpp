/*
 * Starts, finds and stops the per-user processes, and checks who answers on their sockets. A
 * launch prepares the shared folder, looks up the account's ids, stops the process named by the
 * old pid file, then starts the new one and records its id. The agent and the processes meet only
 * through the folder, where each account has a socket, a pid file and a log. Since other accounts
 * can write there too, type and owner of what is found are checked before it is used.
 */
#include "vmcontrol/fs/user_fs_launch.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>
#include <sstream>

#include <fmt/format.h>

#include "agentcore/logger/logger.h"
#include "base/text.h"
#include "platform/system/fd.h"
#include "platform/system/token.h"

namespace vmcontrol::fs {
namespace {

base::Error sys_error(const std::string& what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

using platform::system::Fd;

struct PasswdEntry {
  std::string home, shell;
};
// The strings in pw point into buf, so they are copied out before buf goes away. A result of 0
// with a null out means that there is no such user.
std::optional<PasswdEntry> passwd_of(uid_t uid) {
  struct passwd pw {};
  struct passwd* out = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || !out) return std::nullopt;
  return PasswdEntry{pw.pw_dir ? pw.pw_dir : "/", pw.pw_shell ? pw.pw_shell : "/bin/sh"};
}

// A write may take only part of the data, so the rest is sent in further rounds. It is also used
// between fork and exec, so it must not allocate or lock.
bool write_all(int fd, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The folder is open to every account: a name there that is not a plain
// file of the agent's own (a link, or someone else's file) is removed
// rather than followed or trusted.
void claim(const std::string& path) {
  // lstat looks at the link itself; stat would judge the file it points to.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()))
    (void)::unlink(path.c_str());  // what can't be removed fails the open below
}

// Judges the opened file and not the name, which may have come to mean another file since claim.
bool ours(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

base::Result<FingerAccount> AcquireFingerAccount(const std::string& account) {
  // Without root no other user can be taken on, so the process gets the agent's own ids whatever
  // the account.
  if (::geteuid() != 0) return FingerAccount{account, ::geteuid(), ::getegid()};
  struct passwd pw {};
  struct passwd* out = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &out);
  // getpwnam_r returns its error number instead of setting errno; 0 with a null out means an
  // unknown user.
  if (rc != 0) return base::fail(fmt::format("acquire token for {}: {}", base::quote(account), std::strerror(rc)));
  if (!out) return base::fail(fmt::format("acquire token for {}: user: unknown user {}", base::quote(account), account));
  return FingerAccount{account, pw.pw_uid, pw.pw_gid};
}

base::Result<FingerAccount> AgentFingerAccount(const std::string& account) {
  auto token = platform::system::AcquireUserToken(account);
  if (!token) return base::fail(base::Error::wrap("acquire token for " + base::quote(account), std::move(token.error())));
  return FingerAccount{account, static_cast<uid_t>(token->uid), static_cast<gid_t>(token->gid)};
}

// The agent dials and checks this same path: folder "/run/f" and account "ann" give
// "/run/f/ann.sock".
std::string FingerSocketPath(const std::string& folder, const std::string& account) {
  return folder + "/" + account + ".sock";
}
std::string FingerPidPath(const std::string& folder, const std::string& account) {
  return folder + "/" + account + ".pid";
}
std::string FingerLogPath(const std::string& folder, const std::string& account) {
  return folder + "/" + account + ".launch.log";
}

base::Status PrepareFingerFolder(const std::string& folder) {
  auto fail = [](base::Error e) { return base::fail(base::Error::wrap("failed to create socket directory", std::move(e))); };
  std::filesystem::path p(folder);
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return fail(base::Error(fmt::format("mkdir {}: {}", p.parent_path().string(), ec.message())));
  // A folder that is there already is the usual case. The umask may take bits away from 0777,
  // which the chmod at the end puts right.
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return fail(sys_error("mkdir " + folder, errno));
  struct stat st {};
  // lstat, so that a link is refused even when it leads to a directory.
  if (::lstat(folder.c_str(), &st) != 0) return fail(sys_error("lstat " + folder, errno));
  if (!S_ISDIR(st.st_mode)) return fail(base::Error(folder + " is not a directory"));
  // The owner of a directory can remove or rename what others put in it, whatever the sticky bit
  // says, so that owner has to be the agent.
  if (st.st_uid != ::geteuid()) return fail(base::Error(folder + " is not owned by the agent"));
  // Every account's process makes its socket here; the sticky bit keeps
  // each from removing or replacing another's.
  if ((st.st_mode & 07777) != 01777 && ::chmod(folder.c_str(), 01777) != 0)
    return fail(sys_error("chmod " + folder, errno));
  return {};
}

// True when pid runs the program exe with uid as its real user id; anything that can't be read or
// resolved counts as no.
bool IsFingerProcess(pid_t pid, const std::string& exe, uid_t uid) {
  char buf[PATH_MAX];
  std::string proc = "/proc/" + std::to_string(pid);
  ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf);
  if (n <= 0) return false;
  std::error_code ec;
  // The link in /proc holds the resolved path, so exe is resolved too before the two are compared.
  auto want = std::filesystem::canonical(exe, ec);
  if (ec || std::string(buf, static_cast<size_t>(n)) != want.string()) return false;
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line lists the real, effective, saved and file-system ids in this order; "Uid: 1000 0 0
    // 0" gives 1000.
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ls(line.substr(4));
    long real = -1;
    ls >> real;
    return real == static_cast<long>(uid);
  }
  return false;
}

void StopRecordedFingerProcess(const std::string& folder, const std::string& account, const std::string& exe,
                               uid_t uid) {
  std::string path = FingerPidPath(folder, account);
  claim(path);
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // No pid file means that no earlier process is recorded, so there is nothing to stop.
  if (f.fd < 0) return;
  if (!ours(f.fd)) return;
  std::string text;
  char buf[64];
  // Stops at 256 bytes, far more than a process id needs, so a huge file is not read in full.
  for (ssize_t n; (n = ::read(f.fd, buf, sizeof buf)) > 0 && text.size() < 256;) text.append(buf, static_cast<size_t>(n));
  text = std::string(base::trim(text));
  long pid = 0;
  // The whole text has to be a number: "4321" and a newline is trimmed and accepted, while "43x"
  // stops at the "x" and no process is touched.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // A pid file only names a process we may stop when that process is the
  // per-user program of this very account. The process handle is taken
  // before the check, so a reused id can't be hit; the stop is waited for,
  // so that the new process never meets the old one's socket.
  if (ec == std::errc() && end == text.data() + text.size() && pid > 0 && pid <= INT_MAX) {
    Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (handle.fd >= 0 && IsFingerProcess(static_cast<pid_t>(pid), exe, uid) &&
        ::syscall(SYS_pidfd_send_signal, handle.fd, SIGKILL, nullptr, 0) == 0) {
      // The handle becomes readable when the process has ended, which also works for a process
      // that is not the agent's child.
      pollfd p{handle.fd, POLLIN, 0};
      (void)::poll(&p, 1, 2000);  // a process that takes longer is left to end on its own
    }
  }
  (void)::unlink(path.c_str());  // gone already is fine
}

// Starts exe as who, detached from the agent, and returns its process id once the exec has
// succeeded. Two pipes report back: one brings the id from the middle process, the other the errno
// of a failed step in the new one.
base::Result<pid_t> StartFingerProcess(const std::string& folder, const std::string& exe,
                                       const std::vector<std::string>& args, const FingerAccount& who) {
  auto& log = agentcore::logger::GetLogger();
  // Everything the new process needs is prepared before the fork.
  std::vector<std::string> argvText{exe};
  argvText.insert(argvText.end(), args.begin(), args.end());
  // These pointers lead into the strings of argvText, which must not change from here until the
  // exec.
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto pw = passwd_of(who.uid);
  // The environment is built from nothing, so the agent's own variables don't reach the account's
  // process.
  std::vector<std::string> envText{"PATH=/usr/local/bin:/usr/bin:/bin", "USER=" + who.name, "LOGNAME=" + who.name,
                                   "HOME=" + (pw ? pw->home : std::string("/")),
                                   "SHELL=" + (pw ? pw->shell : std::string("/bin/sh"))};
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Only root changes user, and only to someone else.
  bool switchUser = ::geteuid() == 0 && (who.uid != ::geteuid() || who.gid != ::getegid());
  std::vector<gid_t> groups(64);
  if (switchUser) {
    int ngroups = static_cast<int>(groups.size());
    // When there are more than 64 groups the call fails and sets ngroups to the number needed, say
    // 70; the list is enlarged and read again. If that fails too, the process gets no extra
    // groups.
    if (::getgrouplist(who.name.c_str(), who.gid, groups.data(), &ngroups) < 0) {
      groups.resize(static_cast<size_t>(ngroups));
      if (::getgrouplist(who.name.c_str(), who.gid, groups.data(), &ngroups) < 0) ngroups = 0;
    }
    groups.resize(static_cast<size_t>(ngroups));
  }

  std::string logPath = FingerLogPath(folder, who.name);
  claim(logPath);
  Fd out(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.fd < 0) {
    // A missing log does not stop the launch; the output then goes to /dev/null.
    log.Error("failed to open finger launch log {}: {}", logPath, std::strerror(errno));
    out.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int pidPipe[2], errPipe[2];
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) return base::fail(sys_error("pipe", errno));
  Fd pidRead(pidPipe[0]), pidWrite(pidPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return base::fail(sys_error("pipe", errno));
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);

  // Two forks: the per-user process is never the agent's child, so no one
  // has to wait for it.
  pid_t middle = ::fork();
  if (middle < 0) return base::fail(sys_error("fork", errno));
  if (middle == 0) {
    ::setsid();
    // The middle process exits at once, so the new one is handed to init or a subreaper, which
    // collects it when it ends.
    pid_t child = ::fork();
    if (child == 0) {
      int err = 0;
      // The copies made by dup2 don't inherit close-on-exec, so these three stay open in the new
      // program.
      if (::dup2(in.fd, 0) < 0 || ::dup2(out.fd, 1) < 0 || ::dup2(out.fd, 2) < 0) err = errno;
      // Groups first and the user last: after setuid the process is no longer root and could not
      // change its groups.
      if (!err && switchUser &&
          (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0))
        err = errno;
      if (!err) {
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(exe.c_str(), argv.data(), envp.data());
        // Reached only when execve failed, as a successful one does not return.
        err = errno;
      }
      (void)write_all(errWrite.fd, &err, sizeof err);
      ::_exit(127);
    }
    (void)write_all(pidWrite.fd, &child, sizeof child);
    ::_exit(child < 0 ? 1 : 0);
  }
  // The agent's own write ends have to be closed, or the reads below would never see the end of
  // the pipes.
  pidWrite.reset();
  errWrite.reset();
  pid_t child = -1;
  ssize_t got = ::read(pidRead.fd, &child, sizeof child);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The middle process sends its fork result even when that is -1, so both a short read and a bad
  // id mean that nothing was started.
  if (got != static_cast<ssize_t>(sizeof child) || child <= 0) return base::fail("fork: the per-user process was not started");
  int execErr = 0;
  // Blocks until the new process has got through exec or failed. A successful exec closes the pipe
  // and the read gives 0 bytes; a failure gives the errno value.
  ssize_t n = ::read(errRead.fd, &execErr, sizeof execErr);
  if (n == static_cast<ssize_t>(sizeof execErr)) return base::fail(sys_error("fork/exec " + exe, execErr));

  // Written only after a successful exec, so the file does not name a process that never ran the
  // program.
  std::string pidPath = FingerPidPath(folder, who.name);
  claim(pidPath);
  Fd pf(::open(pidPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (pf.fd >= 0) {
    std::string text = std::to_string(child);
    (void)write_all(pf.fd, text.data(), text.size());  // a pid file that can't be written only costs a stale process
  }
  return child;
}

// Makes a short connection of its own to the socket, because the check needs a descriptor and gRPC
// keeps the channel's to itself.
base::Status CheckFingerPeer(const std::string& socketPath, uid_t uid) {
  struct stat st {};
  if (::lstat(socketPath.c_str(), &st) != 0) return base::fail(sys_error("lstat " + socketPath, errno));
  if (!S_ISSOCK(st.st_mode) || st.st_uid != uid)
    return base::fail(fmt::format("{} is not a socket of user id {}", socketPath, uid));
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return base::fail(sys_error("socket", errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Checked before the copy, with >= to leave room for the ending zero: sun_path has 108 bytes on
  // Linux, so 107 characters still fit.
  if (socketPath.size() >= sizeof addr.sun_path) return base::fail("socket path too long: " + socketPath);
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return base::fail(sys_error("dial unix " + socketPath, errno));
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these ids, from the time the other side began to listen, so the server
  // can't simply claim them.
  if (::getsockopt(s.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return base::fail(sys_error("getsockopt SO_PEERCRED", errno));
  if (cred.uid != uid)
    return base::fail(fmt::format("{} is served by user id {}, not {}", socketPath, cred.uid, uid));
  return {};
}

base::Result<std::string> CurrentExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return base::fail(sys_error("readlink /proc/self/exe", errno));
  // readlink adds no ending zero, so the length comes from n.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace vmcontrol::fs

/*
 * Runs one child from lookup to exit status on the calling thread. RunProcess resolves the program
 * and the account, builds argv and the environment, opens the pipes and forks; the child reports a
 * failed exec through a close-on-exec status pipe. The parent then serves input, output and error
 * in one poll loop, so that neither side can block the other. A hook on the caller's context may
 * kill the child from another thread, and a mutex with the reaped flag keeps that kill from coming
 * after the process id is given up.
 */
#include "platform/system/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/system/fd.h"

extern char** environ;

namespace platform::system {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Finds name in PATH the way a shell does; a name with a slash is used as is.
base::Result<std::string> look_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // The fallback applies when PATH is unset; a PATH set to nothing is one empty entry.
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry means the current folder: "/bin::/usr/bin" searches "/bin", "." and
    // "/usr/bin".
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    // The regular-file test is needed because a folder can pass X_OK too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return base::fail(fmt::format("executable file not found in PATH: \"{}\"", name));
}

// With switch_user false the remaining fields are unused and the child keeps the parent's ids and
// environment.
struct Identity {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string name, home;
};

base::Result<Identity> identity_for(const std::string& user) {
  Identity id;
  if (user.empty()) return id;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return base::fail(fmt::format("unknown user \"{}\"", user));
  if (found->pw_uid == ::geteuid()) return id;  // the agent's own account
  // Refused here, before anything is opened or forked, as setuid to another account needs root.
  if (::geteuid() != 0) return base::fail(fmt::format("run as \"{}\": not permitted without root rights", user));
  id.switch_user = true;
  id.uid = found->pw_uid;
  id.gid = found->pw_gid;
  id.name = found->pw_name;
  id.home = found->pw_dir;
  int n = 64;
  id.groups.resize(n);
  // When 64 slots are too few the call returns -1 and puts the needed count in n, so the second
  // call has room. After a success n is the real count, and the last resize trims the rest.
  if (::getgrouplist(found->pw_name, found->pw_gid, id.groups.data(), &n) < 0) {
    id.groups.resize(n);
    ::getgrouplist(found->pw_name, found->pw_gid, id.groups.data(), &n);
  }
  id.groups.resize(n);
  return id;
}

// The environment of the child: the agent's, with the account's names and
// home folder when it runs as another user.
std::vector<std::string> child_environment(const Identity& id) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Dropped here because the account's own values are appended below; keeping both would leave
    // duplicate names.
    if (id.switch_user && (kv.starts_with("HOME=") || kv.starts_with("USER=") || kv.starts_with("LOGNAME=")))
      continue;
    env.emplace_back(kv);
  }
  if (id.switch_user) {
    env.push_back("HOME=" + id.home);
    env.push_back("USER=" + id.name);
    env.push_back("LOGNAME=" + id.name);
  }
  return env;
}

// Makes one read per wake-up of poll. End of file or a lasting error clears open, which takes the
// stream out of the loop; EINTR and EAGAIN leave it for the next round.
void drain(int fd, base::Bytes& out, bool& open) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    out.insert(out.end(), buf, buf + n);
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}

}  // namespace

std::string ProcessResult::exit_text() const {
  if (signal) {
    std::string name = strsignal(signal) ? strsignal(signal) : std::to_string(signal);
    return "signal: " + name;
  }
  return fmt::format("exit status {}", exit_code);
}

ProcessResult RunProcess(const ProcessSpec& spec) {
  ProcessResult result;
  auto path = look_path(spec.program);
  if (!path) {
    result.start_error = path.error();
    return result;
  }
  auto id = identity_for(spec.user);
  if (!id) {
    result.start_error = id.error();
    return result;
  }

  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> argv_store;
  // argv and envp hold pointers into these strings, so each store is filled completely before its
  // pointers are taken: a growing vector would move the strings.
  argv_store.push_back(spec.program);
  for (const auto& a : spec.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = child_environment(*id);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Reads errno itself, so it belongs directly after the call that failed. It returns a copy of
  // result that the caller can return in turn.
  auto fail_start = [&](std::string what) {
    result.start_error = base::Error(fmt::format("{}: {}", what, errno_text(errno)));
    return result;
  };

  // Opened in every case, as it serves whichever of the three streams the caller does not use.
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.fd < 0) return fail_start("open /dev/null");
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, status_pipe[2] = {-1, -1};
  int in_pair[2] = {-1, -1};
  if (spec.capture_output) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail_start("pipe");
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return fail_start("pipe");
    }
  }
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]), err_r(err_pipe[0]), err_w(err_pipe[1]);
  // Input is a socket pair so that writing to a child that stopped reading
  // fails with EPIPE instead of raising SIGPIPE.
  if (spec.stdin_lines && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0)
    return fail_start("pipe");
  Fd in_child(in_pair[0]), in_parent(in_pair[1]);
  // Tells a failed exec from a started program: a successful exec closes the write end and the
  // parent reads 0 bytes, while a failure sends the errno value first.
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return fail_start("pipe");
  Fd status_r(status_pipe[0]), status_w(status_pipe[1]);

  const char* exe = path->c_str();
  int child_in = spec.stdin_lines ? in_child.fd : null_fd.fd;
  int child_out = spec.capture_output ? out_w.fd : null_fd.fd;
  int child_err = spec.capture_output ? err_w.fd : null_fd.fd;
  const Identity& ident = *id;

  pid_t pid = ::fork();
  if (pid < 0) return fail_start("fork");
  if (pid > 0) ::setpgid(pid, pid);  // also from here, so the group exists before any kill
  if (pid == 0) {
    // Child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::setpgid(0, 0);  // its own group, so a kill reaches what it started
    int err = 0;
    if (::dup2(child_in, 0) < 0 || ::dup2(child_out, 1) < 0 || ::dup2(child_err, 2) < 0) err = errno;
    // Groups, then gid, then uid: once the uid is no longer root, the process may not change the
    // other two.
    if (!err && ident.switch_user) {
      if (::setgroups(ident.groups.size(), ident.groups.data()) != 0 || ::setgid(ident.gid) != 0 ||
          ::setuid(ident.uid) != 0)
        err = errno;
    }
    if (!err) {
      ::execve(exe, argv.data(), envp.data());
      err = errno;
    }
    ssize_t ignored = ::write(status_w.fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }

  // Parent.
  status_w.reset();
  // The parent gives up its copies of the child's ends. While it held out_w or err_w, the read
  // ends would not report end of file and the loop below would not finish.
  out_w.reset();
  err_w.reset();
  in_child.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    // Blocks until the child has either exec'd or failed, so exec_failed is settled before the
    // hook and the input are set up.
    got = ::read(status_r.fd, &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  bool exec_failed = got == static_cast<ssize_t>(sizeof child_errno);

  std::mutex mu;
  bool reaped = false;
  uint64_t hook = 0;
  if (!exec_failed) {
    hook = spec.context.on_done([&] {
      std::lock_guard lock(mu);
      // The negative id addresses the whole process group. Holding mu makes the test and the kill
      // one step against the reaping below.
      if (!reaped) ::kill(-pid, SIGKILL);
    });
  }

  std::string input;
  if (spec.stdin_lines && !exec_failed) {
    // Lines "a" and "b" become "a\nb\n". An empty list leaves input empty, and the child sees end
    // of file at once.
    for (const auto& line : *spec.stdin_lines) {
      input += line;
      input += '\n';
    }
  }
  size_t input_sent = 0;
  bool out_open = out_r.fd >= 0, err_open = err_r.fd >= 0, in_open = in_parent.fd >= 0 && !exec_failed;
  if (in_open && input.empty()) {
    in_parent.reset();
    in_open = false;
  }
  while (out_open || err_open || in_open) {
    pollfd fds[3];
    // An index of -1 means the stream is not polled in this round.
    int n = 0, out_i = -1, err_i = -1, in_i = -1;
    if (out_open) { out_i = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
    if (err_open) { err_i = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
    if (in_open) { in_i = n; fds[n++] = {in_parent.fd, POLLOUT, 0}; }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, hang-up and error included: the read then returns 0 or fails, and that
    // closes the stream.
    if (out_i >= 0 && fds[out_i].revents) drain(out_r.fd, result.stdout_data, out_open);
    if (err_i >= 0 && fds[err_i].revents) drain(err_r.fd, result.stderr_data, err_open);
    if (in_i >= 0 && fds[in_i].revents) {
      // MSG_DONTWAIT keeps the parent from blocking here while the child is itself blocked on a
      // full output pipe. What was not accepted is sent from input_sent onwards next time.
      ssize_t w = ::send(in_parent.fd, input.data() + input_sent, input.size() - input_sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) input_sent += static_cast<size_t>(w);
      // Write failures are ignored: the child decides what it reads.
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || input_sent == input.size()) {
        in_parent.reset();
        in_open = false;
      }
    }
  }
  in_parent.reset();

  // Wait without reaping first, so that the kill hook can never hit a
  // process id that was already given to someone else.
  siginfo_t info{};
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu);
    reaped = true;
  }
  // From here a late hook finds reaped set and does nothing, so the real reaping below can release
  // the id.
  if (hook) spec.context.remove_callback(hook);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Reported only now because a child whose exec failed must be waited for as well, or it would
  // stay a zombie.
  if (exec_failed) {
    result.start_error = base::Error(fmt::format("fork/exec {}: {}", *path, errno_text(child_errno)));
    return result;
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace platform::system

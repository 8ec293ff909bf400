/*
 * Starts a program directly with posix_spawnp, waits for it with waitpid and turns the way it
 * ended into a Status. The plain wait blocks, while the one with a context polls so that it can
 * give up early. Both system-handler calls only choose the program and then go through the
 * matching wait.
 */
#include "platform/opener/opener.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace platform::opener {

namespace {

base::Status exitStatus(int status) {
  // WEXITSTATUS has a meaning only after WIFEXITED holds. A child that did not exit was ended by a
  // signal, since neither wait asks for stopped children.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return base::fail("exit status " + std::to_string(WEXITSTATUS(status)));
  return base::fail("signal: " + std::string(strsignal(WTERMSIG(status))));
}

base::Result<pid_t> start(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end with a null pointer. Its other entries borrow the callers'
  // strings, which outlive the spawn call.
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return base::fail("exec: \"" + program + "\": " + std::strerror(rc));
  return pid;
}

}  // namespace

base::Status RunAndWait(const std::string& program, const std::vector<std::string>& args) {
  TRY_ASSIGN(pid_t pid, start(program, args));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal handled by this process can interrupt the wait; the child is still there, so the
    // wait is repeated.
    if (errno != EINTR) return base::fail(std::string("wait: ") + std::strerror(errno));
  }
  return exitStatus(status);
}

base::Status RunAndWait(const std::string& program, const std::vector<std::string>& args,
                        const base::Context& ctx) {
  TRY_ASSIGN(pid_t pid, start(program, args));
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    // waitpid gives 0 while the program runs. Its end is checked before the context, so a program
    // that has already finished reports its own result even when ctx is done.
    if (got == pid) return exitStatus(status);
    if (got < 0 && errno != EINTR) return base::fail(std::string("wait: ") + std::strerror(errno));
    if (ctx.wait_for(std::chrono::milliseconds(25))) return base::fail(ctx.err());
  }
}

base::Status OpenWithSystemHandler(const std::string& target) {
  const char* browser = std::getenv("BROWSER");
  // An empty BROWSER counts as unset.
  std::string program = browser && *browser ? browser : "xdg-open";
  return RunAndWait(program, {target});
}

base::Status OpenWithSystemHandler(const std::string& target, const base::Context& ctx) {
  const char* browser = std::getenv("BROWSER");
  std::string program = browser && *browser ? browser : "xdg-open";
  return RunAndWait(program, {target}, ctx);
}

}  // namespace platform::opener

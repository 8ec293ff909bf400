/*
 * Finds a browser that will start and hands it the launcher's address. openPreferredBrowserWith()
 * tries the command from the settings and falls back to OpenBrowser(), which tries Chrome,
 * Firefox, Edge and the system handler in turn and stops at the first that starts. They reach the
 * system only through BrowserSystem, whose Linux form launches programs with StartDetached().
 * Success there means that the program was executed, not that a page appeared, and failures are
 * printed or logged on the way to the next choice.
 */
#include "launcher/browser.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "launcher/catalogue/settings.h"
#include "platform/opener/opener.h"

extern char** environ;

namespace launcher {
namespace {

// PATH lookup as exec does it; "" when not found.
std::string findProgram(const std::string& program) {
  // A name with a slash is a path already and is not searched for.
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : "";
  const char* path = std::getenv("PATH");
  // An unset or empty PATH uses the fixed list. An empty element means the current directory, so
  // ":/bin" tries "./program" first.
  for (const auto& dir : base::split(path && *path ? path : "/usr/local/bin:/usr/bin:/bin", ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st {};
    // Directories usually have the execute bit too, so access() alone would accept one; the
    // regular-file test rules that out.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// Whole numbers print without a fraction: 3.0 gives "3", while 2.5 gives "2.5".
std::string goNumber(double d) {
  // Go's %v of a float64: shortest form, exponent past 1e21.
  if (d == static_cast<double>(static_cast<int64_t>(d)) && std::abs(d) < 1e21) {
    return std::to_string(static_cast<int64_t>(d));
  }
  return fmt::format("{}", d);
}

}  // namespace

// Forks twice, so that the program is no child of the launcher and needs no later wait. The parent
// waits for the short-lived middle child, then learns from the pipe whether the exec worked: end
// of file means success, an errno value means failure.
base::Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::string path = findProgram(program);
  if (path.empty()) return base::fail("exec: " + base::quote(program) + ": executable file not found in $PATH");
  // Everything the children need is prepared here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  // argv[0] is the name as the caller gave it; path is the file found. The pointers borrow from
  // program and args, which outlive the exec.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  // Close-on-exec makes a successful exec close the write end, which is the signal the parent
  // reads as success. It also keeps both ends out of the started program.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, because close() may change errno.
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::fail(std::string("fork: ") + std::strerror(err));
  }
  if (pid == 0) {
    // The middle child leaves at once; the grandchild, adopted by init,
    // runs the program and reports an exec failure through the pipe.
    ::close(fds[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::execve(path.c_str(), argv.data(), environ);
    int err = errno;
    (void)!::write(fds[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  // Reaps the middle child, so it leaves no zombie; a signal only restarts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  // Blocks until the grandchild has executed the program or exited. The parent's own write end
  // must be closed by now, or end of file would never come.
  do {
    n = ::read(fds[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return base::fail("exec: " + base::quote(program) + ": " + std::strerror(err));
  // Nothing came through the pipe, but the middle child reported that the second fork failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::fail("fork: could not start " + program);
  return {};
}

// The non-empty open_error makes OpenBrowser() print it and go on to Firefox.
BrowserSystem::ChromeLookup LinuxBrowserSystem::chromeCommand() {
  // No registry on this platform: the key is never there.
  return {"registry key not found: no registry on this platform", "", ""};
}

base::Status LinuxBrowserSystem::start(const std::string& program, const std::vector<std::string>& args) {
  return StartDetached(program, args);
}

base::Status LinuxBrowserSystem::openEdge(const std::string& address) {
  // There is no "microsoft-edge:" URL handler here; the browser's own
  // program takes the address.
  return StartDetached("microsoft-edge", {address});
}

base::Status LinuxBrowserSystem::systemOpen(const std::string& address) {
  return platform::opener::OpenWithSystemHandler(address);
}

// Accepts "firefox" and {"command": "firefox"} alike. An object whose command is missing or not a
// string counts as a bad format, not as no preference.
std::optional<std::string> preferredBrowserCommand(const base::json::Value& preferred) {
  if (preferred.is_string()) return preferred.get<std::string>();
  if (preferred.is_object()) {
    auto it = preferred.find("command");
    if (it != preferred.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::string printedValue(const base::json::Value& v) {
  switch (v.type()) {
    case base::json::Value::value_t::null:
      return "<nil>";
    case base::json::Value::value_t::string:
      return v.get<std::string>();
    case base::json::Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case base::json::Value::value_t::array: {
      std::vector<std::string> parts;
      for (const auto& e : v) parts.push_back(printedValue(e));
      return "[" + base::join(parts, " ") + "]";
    }
    case base::json::Value::value_t::object: {
      std::vector<std::string> parts;
      // Sorted by key so that the text does not depend on stored order: {"b":1,"a":[true,null]}
      // prints as "map[a:[true <nil>] b:1]".
      base::json::Value by_name = base::json::sorted(v);
      for (const auto& [k, e] : by_name.items()) parts.push_back(k + ":" + printedValue(e));
      return "map[" + base::join(parts, " ") + "]";
    }
    default:
      return goNumber(v.get<double>());
  }
}

// Every path that does not start the preferred browser ends in OpenBrowser(), so a bad setting
// costs a message but not the attempt.
void openPreferredBrowserWith(const base::Result<base::json::Value>& preferred, const std::string& base_url,
                              const std::string& address, BrowserSystem& system) {
  if (!preferred) {
    base::log::printf("error obtaining settings ({}); using browser defaults\n", preferred.error().text());
    OpenBrowser(address, system);
    return;
  }
  auto command = preferredBrowserCommand(*preferred);
  if (!command) {
    base::log::printf("Bad preferred browser format: {}", printedValue(*preferred));
    std::cout << "URL: " << base_url << "\n" << std::flush;
    OpenBrowser(address, system);
    return;
  }
  if (command->empty()) {
    base::log::write("no preferred browser set; using defaults");
    OpenBrowser(address, system);
    return;
  }
  // The address is one argument of the program, never shell text.
  auto st = *command == "microsoft-edge" ? system.openEdge(address) : system.start(*command, {address});
  if (st) return;
  base::log::printf("error executing preferred browser [{}]: {}\n", *command, st.error().text());
  std::cout << "URL: " << base_url << "\n" << std::flush;
  OpenBrowser(address, system);
}

void OpenBrowser(const std::string& address, BrowserSystem& system) {
  auto chrome = system.chromeCommand();
  if (!chrome.open_error.empty()) {
    std::cout << "error opening chrome registry: " << chrome.open_error << "\n";
  } else if (!chrome.read_error.empty()) {
    std::cout << "error getting default string value from chrome shell path: " << chrome.read_error << "\n";
  } else {
    // The registered command may be quoted. start() takes a bare program name, so quotes left on
    // would become part of the file name.
    std::string program = chrome.command;
    while (!program.empty() && program.front() == '"') program.erase(program.begin());
    while (!program.empty() && program.back() == '"') program.pop_back();
    auto st = system.start(program, {address, "-newtab"});
    if (st) return;
    std::cout << "error executing chrome: " << st.error().text() << "\n";
  }
  if (auto st = system.start("firefox", {address}); st) {
    return;
  } else {
    std::cout << "error executing firefox: " << st.error().text() << "\n";
  }
  if (auto st = system.openEdge(address); st) {
    return;
  } else {
    std::cout << "error executing edge: " << st.error().text() << "\n";
  }
  // Shows the messages before the last resort runs; its result is dropped because nothing is left
  // to try.
  std::cout << std::flush;
  (void)system.systemOpen(address);
}

void OpenBrowser(const std::string& address) {
  LinuxBrowserSystem system;
  OpenBrowser(address, system);
}

}  // namespace launcher

#include "vmcontrol/util/commandrunner/commandrunner.h"

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <unistd.h>

#include "agentcore/logger/logger.h"
#include "agentcore/util/crypto/crypto.h"
#include "agentcore/util/errors.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "platform/system/process.h"
#include "platform/system/temp_file.h"
#include "platform/system/windows_quoting.h"

namespace vmcontrol::util::commandrunner {

using agentcore::util::AsRunError;
using agentcore::util::RunError;

namespace {

agentcore::logger::Logger& log() { return agentcore::logger::GetLogger(); }

// The failure of a child that ran: "exit status <n>" or the signal.
base::Error exit_failure(const platform::system::ProcessResult& r) { return base::Error(r.exit_text()); }

// A command's failure: why it did not start, or how it ended.
std::optional<base::Error> failure_of(const platform::system::ProcessResult& r) {
  if (r.start_error) return r.start_error;
  if (!r.success()) return exit_failure(r);
  return std::nullopt;
}

// Single-quoted for the shell.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

class commandExec : public IRunCommand {
 public:
  ~commandExec() override {
    stop_.cancel();  // kills what still runs in the background
    tasks_.join_all();
  }

  base::Result<DetachedCommand> CheckDetached(const std::string& id) override {
    base::MutexLock lock(mu_);
    auto it = detached_.find(id);
    if (it == detached_.end()) return base::fail("No such command");
    return it->second;
  }

  void Run(const std::string& command, const std::string& user) override { (void)run(command, user, false); }

  ExitCodeResult RunAndCaptureExitCode(const std::string& command, const std::string& user) override {
    auto r = run(command, user, false);
    if (r.start_error) {
      log().Error("cmd.Start failed on command {} with error: {}", command, r.start_error->text());
      base::Error not_started("command was not started");
      log().Error("cmd.Wait failed on command {} with error: {}", command, not_started.text());
      return {1, not_started};
    }
    // A child ended by a signal counts as exiting with 128 + the signal, as
    // the shell reports it.
    if (r.signal) return {128 + r.signal, exit_failure(r)};
    if (r.exit_code != 0) return {static_cast<int64_t>(static_cast<uint32_t>(r.exit_code)), exit_failure(r)};
    return {0, std::nullopt};
  }

  OutputResult RunAndCaptureOutput(const std::string& command, const std::string& user) override {
    auto r = run(command, user, true);
    std::string out(base::as_text(r.stdout_data));
    if (auto f = failure_of(r)) return {out, RunError(*f, r.stdout_data, r.stderr_data)};
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return {out, std::nullopt};
  }

  base::Status RunAndCaptureOutputOnError(const std::string& command, const std::string& user) override {
    auto r = run(command, user, true);
    if (auto f = failure_of(r)) return base::fail(RunError(*f, r.stdout_data, r.stderr_data));
    return {};
  }

  base::Status RunAndPassArgsOnRuntime(const std::string& command, const std::string& user,
                                       const std::vector<std::string>& lines) override {
    platform::system::ProcessSpec spec = spec_for(command, user, true);
    spec.stdin_lines = lines;
    auto r = platform::system::RunProcess(spec);
    if (auto f = failure_of(r)) return base::fail(RunError(*f, r.stdout_data, r.stderr_data));
    return {};
  }

  base::Result<DetachedCommand> RunDetached(const std::string& command, const std::string& user,
                                            const RunMode& mode) override {
    TRY_ASSIGN(std::string id, agentcore::util::crypto::RandomUUID());
    DetachedCommand copy;
    {
      base::MutexLock lock(mu_);
      DetachedCommand& rec = detached_[id];
      rec.ID = id;
      rec.Status = kStatusInProgress;
      copy = rec;
    }
    tasks_.spawn([this, id, command, user, mode] {
      std::string output;
      int64_t exit_code = 0;
      std::optional<base::Error> error;
      if (mode == kRunAndCapture) {
        auto r = RunAndCaptureOutput(command, user);
        output = std::move(r.Output);
        error = std::move(r.Err);
      } else if (mode == kRunAndCaptureOnError) {
        if (auto st = RunAndCaptureOutputOnError(command, user); !st) error = st.error();
      } else if (mode == kRunAndCaptureExitCode) {
        auto r = RunAndCaptureExitCode(command, user);
        exit_code = r.ExitCode;
        error = std::move(r.Err);
      } else {
        error = base::Error("Invalid mode");
      }
      base::MutexLock lock(mu_);
      DetachedCommand& rec = detached_[id];
      rec.Status = kStatusFinished;
      rec.Error = std::move(error);
      rec.Output = std::move(output);
      rec.ExitCode = exit_code;
    });
    return copy;
  }

 private:
  platform::system::ProcessSpec spec_for(const std::string& command, const std::string& user, bool capture) {
    Cmd cmd = getCmd(command, user);
    platform::system::ProcessSpec spec;
    spec.program = cmd.program;
    spec.args = cmd.args;
    spec.user = cmd.user;
    spec.capture_output = capture;
    spec.context = stop_;
    return spec;
  }

  platform::system::ProcessResult run(const std::string& command, const std::string& user, bool capture) {
    return platform::system::RunProcess(spec_for(command, user, capture));
  }

  base::Context stop_ = base::Context::with_cancel(base::Context::background());
  base::Mutex mu_;
  std::map<std::string, DetachedCommand> detached_ GUARDED_BY(mu_);
  base::TaskGroup tasks_;                            // detached commands
};

}  // namespace

std::unique_ptr<IRunCommand> NewCommandRunner() { return std::make_unique<commandExec>(); }

Cmd getCmd(const std::string& command, const std::string& user) { return Cmd{"/bin/sh", {"-c", command}, user}; }

std::string WindowsCommandLine(const std::string& command, const std::string& user) {
  if (user.empty()) return platform::system::WindowsCommandLine("powershell", {"-c", command});
  return platform::system::WindowsCommandLine("runas", {"/user:" + user, "powershell", "-c", command});
}

namespace {

// Writes the script to its file and runs it; the file is removed on every
// way out. Returns the runner's output result.
OutputResult run_script_file(const std::string& script, const std::string& name, const std::string& pattern,
                             bool log_on_failure, IRunCommand& runner, const std::string& interpreter,
                             bool with_output) {
  auto file = platform::system::CreateTempFile("", pattern);
  if (!file)
    return {"", base::Error::wrap(fmt::format("failed to create temporary file for {} script", name), file.error())};
  struct Remove {
    const std::string& path;
    int fd;
    ~Remove() {
      if (fd >= 0) ::close(fd);
      ::unlink(path.c_str());
    }
  } remove{file->path, file->fd};

  std::string_view rest = script;
  while (!rest.empty()) {
    ssize_t n = ::write(remove.fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", base::Error::wrap(fmt::format("failed to write {} script to temporary file", name),
                                    base::Error(std::strerror(errno)))};
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::fsync(remove.fd);
  ::close(remove.fd);
  remove.fd = -1;

  std::string command = fmt::format("{} {}", interpreter, shell_quote(file->path));
  OutputResult result;
  if (with_output) {
    result = runner.RunAndCaptureOutput(command, "");
  } else if (auto st = runner.RunAndCaptureOutputOnError(command, ""); !st) {
    result.Err = st.error();
  }
  if (result.Err) {
    if (log_on_failure) {
      if (const auto* run = AsRunError(*result.Err))
        log().Error("{} script failed: {}\nSTDOUT:\n{}\nSTDERR:\n{}", name, result.Err->text(),
                    base::as_text(run->Stdout), base::as_text(run->Stderr));
    }
    result.Err = base::Error::wrap(fmt::format("failed to run {} script", name), *result.Err);
  }
  return result;
}

}  // namespace

base::Status runScriptCommon(const std::string& script, const std::string& name, const std::string& pattern,
                             bool log_on_failure, IRunCommand& runner, const std::string& interpreter) {
  auto r = run_script_file(script, name, pattern, log_on_failure, runner, interpreter, false);
  if (r.Err) return base::fail(std::move(*r.Err));
  return {};
}

OutputResult runScriptWithOutput(const std::string& script, const std::string& name, const std::string& pattern,
                                 bool log_on_failure, IRunCommand& runner, const std::string& interpreter) {
  return run_script_file(script, name, pattern, log_on_failure, runner, interpreter, true);
}

base::Status RunScript(const std::string& script, bool log_on_failure) {
  auto runner = NewCommandRunner();
  return runScriptCommon(script, "powershell", "vmc-script-*.ps1", log_on_failure, *runner, kPowershellInterpreter);
}

base::Status RunDiskpartScript(const std::string& script, bool log_on_failure) {
  auto runner = NewCommandRunner();
  return runScriptCommon(script, "diskpart", "vmc-script-*", log_on_failure, *runner, kDiskpartInterpreter);
}

OutputResult RunPowershellScriptIncludeOutput(const std::string& script, bool log_on_failure) {
  auto runner = NewCommandRunner();
  return runScriptWithOutput(script, "powershell", "vmc-script-*.ps1", log_on_failure, *runner,
                             kPowershellInterpreter);
}

}  // namespace vmcontrol::util::commandrunner

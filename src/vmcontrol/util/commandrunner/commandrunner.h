// The one way in which the agent starts operating-system commands.
//
// A command is one shell command line, run as the agent's own account or as
// a named account. On this platform the shell is /bin/sh ("-c" and the
// command); a named account other than the agent's own is only possible
// when the agent runs as root. WindowsCommandLine gives the command line the
// same call runs on Windows ("powershell -c", "runas /user:").
//
// Threading: a runner may be used from several threads at once; its only
// shared state is the table of detached commands, guarded by one lock.
// Destroying a runner kills the detached commands still running and joins
// their tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vmcontrol::util::commandrunner {

// "in_progress" until the command has ended, then "finished".
using CMDStatus = std::string;
inline const CMDStatus kStatusInProgress = "in_progress";
inline const CMDStatus kStatusFinished = "finished";

// Selects what a detached command's task runs.
using RunMode = std::string;
inline const RunMode kRunAndCapture = "run_and_capture";
inline const RunMode kRunAndCaptureOnError = "run_and_capture_on_error";
inline const RunMode kRunAndCaptureExitCode = "run_and_capture_exit_code";

struct DetachedCommand {
  std::string ID;                    // "id": random version-4 UUID
  CMDStatus Status;                  // "status"
  std::string Output;                // "output": mode run_and_capture only
  int64_t ExitCode = 0;              // "exit_code": mode run_and_capture_exit_code only
  std::optional<base::Error> Error;  // "error": empty on success
};

// A text result that also carries a failure (both may be set).
struct OutputResult {
  std::string Output;
  std::optional<base::Error> Err;
};

// An exit code that also carries a failure.
struct ExitCodeResult {
  int64_t ExitCode = 0;
  std::optional<base::Error> Err;
};

class IRunCommand {
 public:
  virtual ~IRunCommand() = default;
  // A copy of the record; "No such command" for an unknown id.
  virtual base::Result<DetachedCommand> CheckDetached(const std::string& id) = 0;
  // Runs and waits; input and output are the null device; failures ignored.
  virtual void Run(const std::string& command, const std::string& user) = 0;
  // 0 on success; the exit code and "exit status <n>" on a non-zero exit;
  // 1 and the failure when the command could not be waited for.
  virtual ExitCodeResult RunAndCaptureExitCode(const std::string& command, const std::string& user) = 0;
  // Standard output with one final "\n" removed; on failure the whole
  // output and a RunError.
  virtual OutputResult RunAndCaptureOutput(const std::string& command, const std::string& user) = 0;
  // A RunError carrying both outputs when the command fails.
  virtual base::Status RunAndCaptureOutputOnError(const std::string& command, const std::string& user) = 0;
  // Feeds each line and "\n" to the command's input while it runs.
  virtual base::Status RunAndPassArgsOnRuntime(const std::string& command, const std::string& user,
                                               const std::vector<std::string>& lines) = 0;
  // Registers an "in_progress" record and runs the command in the background.
  virtual base::Result<DetachedCommand> RunDetached(const std::string& command, const std::string& user,
                                                    const RunMode& mode) = 0;
};

std::unique_ptr<IRunCommand> NewCommandRunner();

// What getCmd prepares: a program and its arguments, run as user.
struct Cmd {
  std::string program;
  std::vector<std::string> args;
  std::string user;
};
// This platform's child for a command: /bin/sh -c command, as user.
Cmd getCmd(const std::string& command, const std::string& user);
// The Windows command line of the same call: powershell -c command, or
// runas /user:<user> powershell -c command, quoted by the Windows rule.
std::string WindowsCommandLine(const std::string& command, const std::string& user);

// Scripts written to a temporary file and run by an interpreter command.
base::Status RunScript(const std::string& script, bool log_on_failure);
base::Status RunDiskpartScript(const std::string& script, bool log_on_failure);
// The script's standard output (also on failure, beside the error).
OutputResult RunPowershellScriptIncludeOutput(const std::string& script, bool log_on_failure);

// The temporary-file procedure behind the script functions: the file is
// created exclusively (mode 0600) in the temporary folder by pattern, holds
// the script unchanged, and is removed on every way out. The command line is
// the interpreter command, a blank and the file's path (quoted for the shell).
base::Status runScriptCommon(const std::string& script, const std::string& name, const std::string& pattern,
                             bool log_on_failure, IRunCommand& runner, const std::string& interpreter);
OutputResult runScriptWithOutput(const std::string& script, const std::string& name, const std::string& pattern,
                                 bool log_on_failure, IRunCommand& runner, const std::string& interpreter);

inline constexpr const char* kPowershellInterpreter =
    "powershell.exe -NoProfile -NoLogo -NonInteractive -ExecutionPolicy Bypass";
inline constexpr const char* kDiskpartInterpreter = "diskpart.exe /s";

}  // namespace vmcontrol::util::commandrunner

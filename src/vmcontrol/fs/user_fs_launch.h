// The per-user process's files and start: the socket folder, the pid file,
// the launch itself and the check of who serves a socket. No gRPC here.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace vmcontrol::fs {

// Who a per-user process runs as: the account itself when the agent runs
// as root, else the agent's own user.
struct FingerAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};
// Fails with "acquire token for %q: %w".
base::Result<FingerAccount> AcquireFingerAccount(const std::string& account);
// The agent's own user (the platform's user token), named account.
base::Result<FingerAccount> AgentFingerAccount(const std::string& account);

// "<folder>/<account>.sock", ".pid" and ".launch.log".
std::string FingerSocketPath(const std::string& folder, const std::string& account);
std::string FingerPidPath(const std::string& folder, const std::string& account);
std::string FingerLogPath(const std::string& folder, const std::string& account);

// Makes folder (and its parents) when missing. The folder must be a real
// folder owned by the agent with the sticky bit, so that no account can
// replace another's socket; a folder owned by anyone else is refused.
// Fails with "failed to create socket directory: %w".
base::Status PrepareFingerFolder(const std::string& folder);

// Stops the process the account's pid file names when it is exe running
// as uid, then removes the pid file; a file that can't be read is left.
void StopRecordedFingerProcess(const std::string& folder, const std::string& account, const std::string& exe,
                               uid_t uid);

// Whether pid runs exe with real user uid.
bool IsFingerProcess(pid_t pid, const std::string& exe, uid_t uid);

// Starts exe with args as who, its output appended to the account's log
// file (discarded when the log can't be opened), its input empty, its
// environment the account's default one. The process is not a child the
// agent must reap. Writes its id to the pid file.
base::Result<pid_t> StartFingerProcess(const std::string& folder, const std::string& exe,
                                       const std::vector<std::string>& args, const FingerAccount& who);

// The socket file must be a socket owned by uid, and the process serving
// it must run as uid (its socket credentials).
base::Status CheckFingerPeer(const std::string& socketPath, uid_t uid);

// The path of the running executable.
base::Result<std::string> CurrentExecutablePath();

}  // namespace vmcontrol::fs

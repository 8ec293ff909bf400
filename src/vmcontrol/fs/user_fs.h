// Per-user file systems: a request that is not elevated acts on local
// files through a per-user process that runs as the requesting account and
// serves the file-system protocol on a Unix-domain socket. The agent starts
// that process (as the account when the agent runs as root, else as the
// current user), keeps one connection per account and starts the process
// again when its connection stops being ready.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/paths/host_path.h"
#include "vmcontrol/files/fileops/native.h"

namespace vmcontrol::fs {

// The agent's folder of per-user sockets, pid files and launch logs.
inline constexpr const char* kFingerFolder = "C:\\Temp\\rozazuz";

struct UserFileSystemOptions {
  // Maps request paths to the host paths sent to the process.
  platform::paths::HostPathMapper mapper = platform::paths::HostPathMapper::Default();
  // Host folder of the sockets; empty: kFingerFolder through mapper.
  std::string socketFolder;
  // The per-user program; empty: this executable.
  std::string executablePath;
  // How long a connection is given to become ready.
  std::chrono::milliseconds readyTimeout{30000};
  // Every account's process runs as the agent's own user, whatever the
  // account: for an agent that runs as the signed-in user, whose accounts
  // are its own and not the computer's. Unset, an agent running as root
  // starts each process as the computer's account of that name.
  bool asAgentUser = false;
};

// One collaborator per agent: its connections are shared by every operator
// it is given to.
std::shared_ptr<files::fileops::UserFileSystems> NewUserFileSystems(UserFileSystemOptions options);

// The per-user mode of the executable: serves the protocol for account on
// "<socketFolder>/<account>.sock" until stopped. Returns the exit status.
int RunUserFileSystemProcess(const std::string& account, const std::string& socketFolder);

// The host folder of kFingerFolder on this machine.
std::string DefaultFingerFolder();

}  // namespace vmcontrol::fs

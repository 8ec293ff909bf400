// Child processes with separate standard input, output and error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace platform::system {

struct ProcessSpec {
  std::string program;            // a path, or a name looked up in PATH
  std::vector<std::string> args;  // after the program name
  // Run as this account (only possible when the agent runs as root, or when
  // it names the agent's own account); empty: the agent's own account.
  std::string user;
  // Collect standard output and error; otherwise both go to the null device.
  bool capture_output = false;
  // Written to standard input while the child runs, each followed by "\n",
  // then input is closed; without lines input is the null device.
  std::optional<std::vector<std::string>> stdin_lines;
  // When it is done the child is killed.
  base::Context context = base::Context::background();
};

struct ProcessResult {
  // Set when the child never ran (lookup, user, pipe, fork or exec failure).
  std::optional<base::Error> start_error;
  int exit_code = 0;  // the exit status when the child exited
  int signal = 0;     // the signal that ended it, 0 when it exited
  base::Bytes stdout_data;
  base::Bytes stderr_data;

  bool success() const { return !start_error && signal == 0 && exit_code == 0; }
  // "exit status <n>" or "signal: <name>"; meaningful when the child ran
  // and did not succeed.
  std::string exit_text() const;
};

// Starts the child, feeds its input, collects its output and waits for it.
// Thread-safe; any number of children may run at once.
ProcessResult RunProcess(const ProcessSpec& spec);

}  // namespace platform::system

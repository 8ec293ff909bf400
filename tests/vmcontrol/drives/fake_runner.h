// A command runner that runs nothing: it records each command (and, for a
// script run, the script file's text) and answers with a set result.
#pragma once

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "vmcontrol/util/commandrunner/commandrunner.h"

namespace vmcontrol::testing {

// Stands in for the command runner in tests: every run method passes its command and user to
// record() and then answers from the one status given at construction. record() also saves the
// text of a script file named in the command, because the file may be gone once the call returns.
// The log is shared between threads and guarded by `mu_`.
class FakeRunner : public util::commandrunner::IRunCommand {
 public:
  struct Call {
    std::string command, user, script;
  };
  explicit FakeRunner(base::Status result = {}) : result_(std::move(result)) {}

  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  base::Result<util::commandrunner::DetachedCommand> CheckDetached(const std::string&) override {
    // Nothing is recorded here, and the answer is a failure whatever `result_` holds.
    return base::fail("No such command");
  }
  void Run(const std::string& c, const std::string& u) override { record(c, u); }
  util::commandrunner::ExitCodeResult RunAndCaptureExitCode(const std::string& c, const std::string& u) override {
    record(c, u);
    // A failed status becomes exit code 1 plus its error, a good one 0 and no error.
    return {result_ ? 0 : 1, result_ ? std::nullopt : std::optional(result_.error())};
  }
  util::commandrunner::OutputResult RunAndCaptureOutput(const std::string& c, const std::string& u) override {
    record(c, u);
    return {"", result_ ? std::nullopt : std::optional(result_.error())};
  }
  base::Status RunAndCaptureOutputOnError(const std::string& c, const std::string& u) override {
    record(c, u);
    return result_;
  }
  // The runtime arguments are dropped; a subclass that needs them has to override this.
  base::Status RunAndPassArgsOnRuntime(const std::string& c, const std::string& u,
                                       const std::vector<std::string>&) override {
    record(c, u);
    return result_;
  }
  base::Result<util::commandrunner::DetachedCommand> RunDetached(const std::string& c, const std::string& u,
                                                                 const util::commandrunner::RunMode&) override {
    record(c, u);
    // Fails even with a successful `result_`, though the command has been recorded by then.
    return base::fail("not supported by the fake");
  }

 private:
  // A script run ends with the script file's quoted path: keep its text.
  void record(const std::string& command, const std::string& user) {
    Call call{command, user, {}};
    auto end = command.rfind('\'');
    // Looks for the last quoted part. In `sh 'a b'` the quotes are at 7 and 3, so the path is the
    // 3 characters from 4. An `end` of 0 is ruled out first because `end - 1` would wrap round.
    auto start = end == std::string::npos || end == 0 ? std::string::npos : command.rfind('\'', end - 1);
    if (start != std::string::npos) {
      // A file that can't be opened leaves the script text empty.
      std::ifstream in(command.substr(start + 1, end - start - 1), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      call.script = ss.str();
    }
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  base::Status result_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace vmcontrol::testing

/*
 * Runs real shell commands and scripts through the command runner and checks the output, exit
 * codes, error texts and log lines that come back. The first tests cover building a command line
 * and running it to its end; then come detached commands, which are started, polled by ID and
 * stopped with their runner. The script tests write a temporary file, hand its path to an
 * interpreter and expect the file to be gone afterwards. They replace TMPDIR for the whole
 * process, so the fixture has to put it back.
 */
#include "vmcontrol/util/commandrunner/commandrunner.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agentcore/logger/logger.h"
#include "agentcore/util/errors.h"
#include "support/wait.h"
#include "vmcontrol/log_capture.h"

namespace vmcontrol::util::commandrunner {

using agentcore::util::AsRunError;

namespace {

namespace fs = std::filesystem;

using testing::LogCapture;

// A temporary folder that scripts are written into (TMPDIR).
class ScriptDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vmc-runner-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer from getenv. An unset and an empty TMPDIR
    // look the same from here on, and both are restored as unset.
    old_tmp_ = old ? old : "";
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmp_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old_tmp_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Counts the entries in the script folder; zero after a run means that the script file was
  // removed.
  size_t files() const { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }
  std::string dir_, old_tmp_;
};

TEST(CommandLine, ShellAndWindowsForms) {
  // Only builds the command; nothing is started, so "bob" need not exist.
  Cmd own = getCmd("echo hi", "");
  EXPECT_EQ(own.program, "/bin/sh");
  EXPECT_EQ(own.args, (std::vector<std::string>{"-c", "echo hi"}));
  EXPECT_EQ(own.user, "");
  EXPECT_EQ(getCmd("x", "bob").user, "bob");

  // Quotes surround the command when it holds a space or is empty. An inner quote gets a backslash
  // in either case, so a"b is escaped without being wrapped.
  struct Case {
    const char* command;
    const char* user;
    const char* line;
  } cases[] = {
      {"Get-Disk", "", "powershell -c Get-Disk"},
      {"Move-Item -Path a", "", "powershell -c \"Move-Item -Path a\""},
      {"Write-Output \"x\"", "", "powershell -c \"Write-Output \\\"x\\\"\""},
      {"a\"b", "", "powershell -c a\\\"b"},
      {"Get-Disk", "bob", "runas /user:bob powershell -c Get-Disk"},
      {"", "", "powershell -c \"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsCommandLine(c.command, c.user), c.line) << c.command;
}

TEST(Runner, OutputTrimming) {
  auto r = NewCommandRunner();
  // One trailing line feed is removed and nothing else: a second one stays, and so does a carriage
  // return before it.
  struct Case {
    const char* command;
    const char* out;
  } cases[] = {
      {"printf 'a\\nb\\n'", "a\nb"},
      {"printf 'a\\n\\n'", "a\n"},
      {"printf 'a\\r\\n'", "a\r"},
      {"printf 'a'", "a"},
      {"true", ""},
  };
  for (const auto& c : cases) {
    auto got = r->RunAndCaptureOutput(c.command, "");
    EXPECT_FALSE(got.Err) << c.command;
    EXPECT_EQ(got.Output, c.out) << c.command;
  }
  auto failed = r->RunAndCaptureOutput("printf 'partial\\n'; echo oops >&2; exit 2", "");
  // Trimming applies to success alone, so the failed command keeps its line feed both here and
  // inside the message.
  EXPECT_EQ(failed.Output, "partial\n");  // whole on failure
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->text(), "command failed with message: exit status 2: STDOUT: partial\n STDERR: oops\n");
  // The wrapped error still gives access to the run error underneath, so callers need not parse
  // the text.
  ASSERT_NE(AsRunError(*failed.Err), nullptr);
}

TEST(Runner, ExitCodes) {
  auto r = NewCommandRunner();
  struct Case {
    const char* command;
    int64_t code;
    const char* error;
  } cases[] = {
      {"exit 0", 0, nullptr},
      {"exit 3", 3, "exit status 3"},
      {"exit 255", 255, "exit status 255"},
      {"kill -TERM $$", 128 + 15, "signal: Terminated"},
  };
  for (const auto& c : cases) {
    auto got = r->RunAndCaptureExitCode(c.command, "");
    EXPECT_EQ(got.ExitCode, c.code) << c.command;
    if (c.error) {
      ASSERT_TRUE(got.Err) << c.command;
      EXPECT_EQ(got.Err->text(), c.error);
    } else {
      EXPECT_FALSE(got.Err) << c.command;
    }
  }
}

TEST(Runner, StartFailureOfExitCode) {
  // Must exist before the command runs to catch its log lines.
  LogCapture log;
  auto r = NewCommandRunner();
  auto got = r->RunAndCaptureExitCode("true", "no-such-user-zz");
  // A command that never started reports 1, so the code alone cannot be told from a real exit
  // status of 1; the error can.
  EXPECT_EQ(got.ExitCode, 1);
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->text(), "command was not started");
  auto lines = log.lines();
  // Waiting is still attempted after the failed start, which gives the second line and the error
  // the caller receives.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"log_level\":\"Error\""), std::string::npos);
  EXPECT_NE(lines[0].find("cmd.start failed on command true with error: unknown user"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("cmd.wait failed on command true with error: command was not started"), std::string::npos)
      << lines[1];
}

TEST(Runner, CaptureOnErrorAndInput) {
  auto r = NewCommandRunner();
  EXPECT_TRUE(r->RunAndCaptureOutputOnError("echo fine", ""));
  auto bad = r->RunAndCaptureOutputOnError("echo out; echo err >&2; exit 1", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "command failed with message: exit status 1: STDOUT: out\n STDERR: err\n");
  auto start = r->RunAndCaptureOutputOnError("true", "no-such-user-zz");
  ASSERT_FALSE(start);
  // A start failure uses the same message layout, with both output parts empty.
  EXPECT_EQ(start.error().text(), "command failed with message: unknown user \"no-such-user-zz\": STDOUT:  STDERR: ");

  // Each argument reaches standard input as a line of its own, so two reads get "one" and "two".
  // The test command then turns the comparison into the exit status.
  auto fed = r->RunAndPassArgsOnRuntime("read a; read b; test \"$a-$b\" = one-two", "", {"one", "two"});
  EXPECT_TRUE(fed) << fed.error().text();
  auto refused = r->RunAndPassArgsOnRuntime("read a; echo \"$a\" >&2; exit 4", "", {"line"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "command failed with message: exit status 4: STDOUT:  STDERR: line\n");
  r->Run("exit 9", "");  // failures ignored
}

TEST(Runner, DetachedCommands) {
  auto r = NewCommandRunner();
  auto a = r->RunDetached("sleep 0.2; printf done", "", kRunAndCapture);
  auto b = r->RunDetached("exit 5", "", kRunAndCaptureExitCode);
  // An unknown mode is accepted at the start and gets an ID; its error shows up only when the
  // command is polled.
  auto c = r->RunDetached("true", "", "no-such-mode");
  ASSERT_TRUE(a && b && c);
  // The returned value is a snapshot from the start. It does not change when the command ends, so
  // results have to be fetched with CheckDetached.
  EXPECT_EQ(a->Status, kStatusInProgress);
  EXPECT_EQ(a->Output, "");
  EXPECT_EQ(a->ExitCode, 0);
  EXPECT_FALSE(a->Error);
  EXPECT_NE(a->ID, b->ID);
  // Polls until the command is finished and returns the last copy read. On a timeout it records a
  // failure and returns an empty value, since ASSERT cannot be used in a lambda that returns one.
  auto wait_finished = [&](const std::string& id) {
    DetachedCommand got;
    bool finished = test_support::waitUntil([&] {
      auto d = r->CheckDetached(id);
      if (d) got = *d;
      return d && d->Status == kStatusFinished;
    });
    if (finished) return got;
    ADD_FAILURE() << "command " << id << " did not finish";
    return DetachedCommand{};
  };
  auto da = wait_finished(a->ID);
  EXPECT_EQ(da.Output, "done");
  EXPECT_FALSE(da.Error);
  auto db = wait_finished(b->ID);
  EXPECT_EQ(db.ExitCode, 5);
  ASSERT_TRUE(db.Error);
  EXPECT_EQ(db.Error->text(), "exit status 5");
  auto dc = wait_finished(c->ID);
  ASSERT_TRUE(dc.Error);
  EXPECT_EQ(dc.Error->text(), "Invalid mode");
  // The command is not run in an unknown mode, so code and output keep their initial values and
  // the error is the sole sign of failure.
  EXPECT_EQ(dc.ExitCode, 0);
  EXPECT_EQ(dc.Output, "");
  auto none = r->CheckDetached("never-issued");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "No such command");
}

TEST(Runner, DestroyingTheRunnerStopsDetachedCommands) {
  auto start = std::chrono::steady_clock::now();
  {
    // The runner goes out of scope at the closing brace, and its destructor has to end the sleep.
    // Waiting for it would take 300 seconds and break the limit of 120.
    auto r = NewCommandRunner();
    ASSERT_TRUE(r->RunDetached("sleep 300", "", kRunAndCaptureExitCode));
  }
  // Far sooner than the command would end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
}

TEST_F(ScriptDir, ScriptFileIsWrittenUnchangedAndRemoved) {
  auto r = NewCommandRunner();
  // cat as the interpreter shows what the file held.
  auto out = runScriptWithOutput("line 1\r\nline 2\n\n", "powershell", "vmc-script-*.ps1", false, *r, "cat");
  ASSERT_FALSE(out.Err);
  // The carriage return survives, so the content is written without line end conversion. Of the
  // two final line feeds, one is lost to the usual output trimming, not to the file.
  EXPECT_EQ(out.Output, "line 1\r\nline 2\n");
  EXPECT_EQ(files(), 0u);
  // The interpreter sees the file under its pattern, private to the agent.
  auto seen = runScriptWithOutput("x", "diskpart", "vmc-script-*", false, *r,
                                  "stat -c '%a %n'");
  ASSERT_FALSE(seen.Err);
  // The script path is appended to the interpreter command, so stat prints the mode and name of
  // the script itself. Mode 600 lets the owner alone read and write it.
  EXPECT_TRUE(seen.Output.starts_with("600 " + dir_ + "/vmc-script-")) << seen.Output;
  EXPECT_EQ(files(), 0u);
}

TEST_F(ScriptDir, FailingScriptsAreWrappedAndRemoved) {
  LogCapture log;
  auto r = NewCommandRunner();
  // The path lands after the final sh, so that shell runs the script and its exit 1 becomes the
  // status of the whole line. The echoes before it supply known text for both streams.
  auto st = runScriptCommon("exit 1", "powershell", "vmc-script-*.ps1", true, *r, "echo out; echo err >&2; sh");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "failed to run powershell script: command failed with message: exit status 1: STDOUT: out\n STDERR: err\n");
  EXPECT_EQ(files(), 0u);
  auto quiet = runScriptWithOutput("echo partial; exit 1", "powershell", "vmc-script-*.ps1", false, *r, "sh");
  ASSERT_TRUE(quiet.Err);
  // The output is kept beside the error and, as for any failed command, is not trimmed.
  EXPECT_EQ(quiet.Output, "partial\n");
  EXPECT_TRUE(quiet.Err->text().starts_with("failed to run powershell script: ")) << quiet.Err->text();
  EXPECT_EQ(files(), 0u);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);  // only the call with the flag set logs
  EXPECT_NE(lines[0].find("powershell script failed: command failed with message: exit status 1"), std::string::npos)
      << lines[0];
  // The log line is JSON, so line breaks inside the message appear as a backslash and an n.
  EXPECT_NE(lines[0].find("\\nstdout:\\nout\\n\\nstderr:\\nerr\\n"), std::string::npos) << lines[0];
}

TEST_F(ScriptDir, MissingTemporaryFolder) {
  ::setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  auto r = NewCommandRunner();
  // The file cannot be created, so the call fails before cat is started. TearDown restores TMPDIR
  // after the override above.
  auto st = runScriptCommon("x", "diskpart", "vmc-script-*", false, *r, "cat");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("failed to create temporary file for diskpart script: open ")) << st.error().text();
}

TEST_F(ScriptDir, WindowsInterpretersAreAbsentHere) {
  auto st = RunScript("Get-Disk", false);
  ASSERT_FALSE(st);
  // 127 is the shell's status for a command it cannot find: the shell itself ran and only the
  // interpreter is absent. The script file had been written by then and must still be removed.
  EXPECT_TRUE(st.error().text().starts_with("failed to run powershell script: command failed with message: exit status 127"))
      << st.error().text();
  EXPECT_EQ(files(), 0u);
}

}  // namespace
}  // namespace vmcontrol::util::commandrunner

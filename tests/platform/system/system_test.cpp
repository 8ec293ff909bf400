#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/file_attributes.h"
#include "platform/system/process.h"
#include "platform/system/temp_file.h"
#include "platform/system/token.h"
#include "platform/system/windows_quoting.h"

namespace platform::system {
namespace {

namespace fs = std::filesystem;

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/platform-system-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST(WindowsQuoting, Arguments) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "a\\\"b"},                       // quotes escaped, not enclosed
      {"back\\slash", "back\\slash"},           // lone backslashes stay
      {"end\\ with", "\"end\\ with\""},         // not before a quote: unchanged
      {"dir\\ x\\", "\"dir\\ x\\\\\""},         // doubled before the closing quote
      {"q\\\"x", "q\\\\\\\"x"},                 // backslash run before a quote doubled, quote escaped
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.arg), c.want) << c.arg;
}

TEST(WindowsQuoting, CommandLine) {
  EXPECT_EQ(WindowsCommandLine("runas", {"/user:bob", "powershell", "-c", "Get-Item \"C:\\a b\""}),
            "runas /user:bob powershell -c \"Get-Item \\\"C:\\a b\\\"\"");
}

TEST_F(TempDirTest, TempFilesAreExclusiveAndPrivate) {
  auto a = CreateTempFile(dir_, "vmc-script-*.ps1");
  ASSERT_TRUE(a) << a.error().text();
  auto b = CreateTempFile(dir_, "vmc-script-*.ps1");
  ASSERT_TRUE(b);
  EXPECT_NE(a->path, b->path);
  std::string name = fs::path(a->path).filename();
  EXPECT_TRUE(name.starts_with("vmc-script-")) << name;
  EXPECT_TRUE(name.ends_with(".ps1")) << name;
  std::string digits = name.substr(11, name.size() - 15);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
  struct stat st {};
  ASSERT_EQ(::fstat(a->fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(a->fd);
  ::close(b->fd);
}

TEST_F(TempDirTest, TempFileInMissingFolderFails) {
  auto r = CreateTempFile(dir_ + "/missing", "x-*");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("open " + dir_ + "/missing/x-")) << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with(": No such file or directory")) << r.error().text();
}

TEST(Process, CapturesOutputsAndExitStatus) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "printf out; printf err >&2; exit 3"};
  spec.capture_output = true;
  auto r = RunProcess(spec);
  ASSERT_FALSE(r.start_error);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.exit_text(), "exit status 3");
  EXPECT_EQ(std::string(r.stdout_data.begin(), r.stdout_data.end()), "out");
  EXPECT_EQ(std::string(r.stderr_data.begin(), r.stderr_data.end()), "err");
}

TEST(Process, FeedsInputLines) {
  ProcessSpec spec;
  spec.program = "sh";  // found through PATH
  spec.args = {"-c", "while read l; do echo \"<$l>\"; done"};
  spec.capture_output = true;
  spec.stdin_lines = std::vector<std::string>{"one", "two"};
  auto r = RunProcess(spec);
  ASSERT_TRUE(r.success()) << r.exit_text();
  EXPECT_EQ(std::string(r.stdout_data.begin(), r.stdout_data.end()), "<one>\n<two>\n");
}

TEST(Process, InputToAChildThatStopsReadingIsDropped) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "exec 0<&-; exit 0"};
  spec.stdin_lines = std::vector<std::string>(20000, std::string(100, 'x'));
  auto r = RunProcess(spec);
  EXPECT_TRUE(r.success()) << r.exit_text();
}

TEST(Process, StartFailures) {
  ProcessSpec missing;
  missing.program = "no-such-program-zz";
  auto r = RunProcess(missing);
  ASSERT_TRUE(r.start_error);
  EXPECT_EQ(r.start_error->text(), "executable file not found in PATH: \"no-such-program-zz\"");

  ProcessSpec user;
  user.program = "/bin/true";
  user.user = "no-such-user-zz";
  r = RunProcess(user);
  ASSERT_TRUE(r.start_error);
  EXPECT_EQ(r.start_error->text(), "unknown user \"no-such-user-zz\"");
}

TEST_F(TempDirTest, ExecFailureIsAStartFailure) {
  std::string script = dir_ + "/not-executable";
  std::ofstream(script) << "#!/bin/sh\n";
  ProcessSpec spec;
  spec.program = script;
  auto r = RunProcess(spec);
  ASSERT_TRUE(r.start_error);
  EXPECT_EQ(r.start_error->text(), "fork/exec " + script + ": Permission denied");
}

TEST(Process, CancelledContextKillsTheChildAndWhatItStarted) {
  auto ctx = base::Context::with_cancel(base::Context::background());
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "sleep 30; echo never"};  // sh forks sleep, which holds the pipe too
  spec.capture_output = true;
  spec.context = ctx;
  ctx.cancel();
  auto r = RunProcess(spec);
  ASSERT_FALSE(r.start_error);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exit_text(), "signal: Killed");
  EXPECT_TRUE(r.stdout_data.empty());
}

TEST_F(TempDirTest, HiddenAttribute) {
  std::string file = dir_ + "/plain.txt";
  std::ofstream(file) << "x";
  auto a = GetFileAttributes(file);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, kFileAttributeNormal);
  ASSERT_TRUE(SetFileAttributes(file, *a | kFileAttributeHidden));
  a = GetFileAttributes(file);
  ASSERT_TRUE(a);
  EXPECT_TRUE(*a & kFileAttributeHidden);

  auto d = GetFileAttributes(dir_);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, kFileAttributeDirectory);
  std::string dotted = dir_ + "/.config";
  fs::create_directory(dotted);
  d = GetFileAttributes(dotted);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, kFileAttributeDirectory | kFileAttributeHidden);

  auto missing = GetFileAttributes(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

TEST(Token, IsTheCurrentCredentials) {
  auto t = AcquireUserToken("someone-else");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->account, "someone-else");
  EXPECT_EQ(t->uid, ::geteuid());
  EXPECT_EQ(t->gid, ::getegid());
}

}  // namespace
}  // namespace platform::system

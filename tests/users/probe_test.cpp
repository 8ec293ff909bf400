/*
 * Runs the probe binary through the shell against a test SSH server and checks its output, error
 * text and exit status. The fixture prepares a small directory tree, and each run sends both
 * output streams to files and reads them back. One test covers the printed JSON and the mapping
 * from errors to statuses, the other sends binary data up and back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ssh/ssh_test_support.h"

namespace users {
namespace {

struct ProbeRun {
  int status;
  std::string out;
  std::string err;
};

class ProbeTest : public ssh::testing::SshdTest {
 protected:
  void SetUp() override {
    SshdTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this check keeps the code below
    // from using a server that isn't there.
    if (IsSkipped()) return;
    data_ = sshd_.Home() + "/data";
    std::filesystem::create_directories(data_);
    std::ofstream(data_ + "/a.txt") << "hello";
    std::ofstream(data_ + "/secret") << "no";
    ::chmod((data_ + "/secret").c_str(), 0);
    ::chown(data_.c_str(), sshd_.Uid(), sshd_.Uid());
  }
  ProbeRun probe(const std::string& provider, const std::string& args, const std::string& stdinFile = "/dev/null") {
    std::string out = sshd_.Dir() + "/probe.out", err = sshd_.Dir() + "/probe.err";
    // The shell splits args into words, so "list /" reaches the probe as two arguments. The output
    // files have fixed names and are overwritten by the next call.
    std::string cmd = "PROBE_PW='" + sshd_.Password() + "' " PROBE_PATH " --provider " + provider +
                      " --host 127.0.0.1 --port " + std::to_string(sshd_.Port()) + " --user " + sshd_.User() +
                      " --password-env PROBE_PW --root " + data_ + " --known-hosts " + knownHosts_ + " " + args +
                      " <" + stdinFile + " >" + out + " 2>" + err;
    int st = std::system(cmd.c_str());
    auto slurp = [](const std::string& p) {
      std::stringstream s;
      s << std::ifstream(p).rdbuf();
      return s.str();
    };
    // system() gives a wait status, not an exit code. Anything but a normal exit becomes -1, which
    // matches no expected status.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
  }
  std::string data_;
};

TEST_F(ProbeTest, PrintsWireFormAndExitsByErrorKind) {
  auto details = probe("sftpreadwrite", "details");
  EXPECT_EQ(details.status, 0) << details.err;
  EXPECT_EQ(details.out, R"({"account_id":"zrtest","name":"zrtest","email":"","country":"","provider":"sftpreadwrite"})"
                         "\n");
  auto drives = probe("sftpreadonly", "drives zrtest@127.0.0.1:1");
  EXPECT_EQ(drives.out,
            R"([{"name":"SFTP","drive_id":"","user_id":"zrtest@127.0.0.1:1","provider":"sftpreadonly","mounted":false,"mainDrive":true}])"
            "\n");
  auto list = probe("sftpreadonly", "list /");
  EXPECT_EQ(list.status, 0);
  // Size 5 is the length of "hello", and 384 is octal 0600 in decimal. Only part of the line is
  // matched, since the modification time varies.
  EXPECT_NE(list.out.find(R"("id":"./a.txt","name":"a.txt","type":"file","size":5,"perm":384)"), std::string::npos)
      << list.out;
  struct Case {
    std::string args;
    int status;
    std::string err;
  } cases[] = {
      {"meta missing", 4, "error: file does not exist\n"},
      {"read secret", 3, "error: permission denied\n"},
      {"read ../a.txt", 3, "error: \"../a.txt\": path is outside the SFTP drive: permission denied\n"},
      {"frobnicate x", 1, ""},
  };
  for (const auto& c : cases) {
    auto r = probe("sftpreadonly", c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.args;
    }
    EXPECT_EQ(r.out, "") << c.args;
  }
}

TEST_F(ProbeTest, CreateFromStdinAndReadToStdout) {
  // 200000 bytes need more than one pass through the probe's 65536-byte buffer.
  std::string in = sshd_.Dir() + "/in.bin";
  std::string body(200000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + 7);
  std::ofstream(in, std::ios::binary) << body;
  auto created = probe("sftpreadwrite", "create sub.bin", in);
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.out.find(R"("id":"sub.bin","name":"sub.bin","type":"file","size":200000)"), std::string::npos)
      << created.out;
  auto read = probe("sftpreadwrite", "read sub.bin");
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, body);
}

}  // namespace
}  // namespace users

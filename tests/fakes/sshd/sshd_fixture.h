// A real OpenSSH server on loopback for tests, with a test account that
// exists only inside the server's own mount namespace.
//
// sshd runs inside `unshare --mount --propagation private`, where a tmpfs
// over /run gives it /run/sshd and bind-mounted copies of /etc/passwd and
// /etc/shadow add the account; no real account or system file changes.
// Clients connect through a relay that counts connections and can cut
// them. It needs root: Start() says why it cannot run otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

class SshdFixture {
 public:
  struct Options {
    std::string user = "zrtest";
    std::string password = "s3cret-pw";
    std::string hostKeyType = "ed25519";
    std::vector<std::string> extraConfig;  // more sshd_config lines
    std::string sftpSubsystem = "internal-sftp";  // or a server program's path
  };

  SshdFixture();
  explicit SshdFixture(Options opts);
  ~SshdFixture();

  // Empty on success, else why the server cannot run (for GTEST_SKIP).
  std::string Start();
  // Stops sshd and starts it again on the same port with a new host key
  // (of keyType when given). Empty on success.
  std::string Restart(const std::string& keyType = "");
  void Stop();

  // The relay's port: what clients dial.
  int Port() const { return relayPort_; }
  const std::string& User() const { return opts_.user; }
  const std::string& Password() const { return opts_.password; }
  // Owned by the test account; the account's home and login folder.
  const std::string& Home() const { return home_; }
  const std::string& Dir() const { return dir_; }
  uid_t Uid() const { return 4242; }
  // sshd's log so far.
  std::string Log() const;
  // Connections the relay accepted, and those still open.
  int Accepted() const { return accepted_.load(); }
  int Open() const;
  // Cuts every open connection at the relay.
  void CutAll();
  // Processes of this server running the sftp subsystem program (with
  // sftpSubsystem set to one), e.g. to stop them with SIGSTOP.
  std::vector<pid_t> SubsystemProcesses() const;

 private:
  std::string startSshd();
  void relayLoop();

  Options opts_;
  std::string dir_;
  std::string home_;
  int sshdPort_ = 0;
  int relayPort_ = 0;
  pid_t pid_ = -1;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread relay_;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  struct Conn;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> pumps_;
};

}  // namespace fakes

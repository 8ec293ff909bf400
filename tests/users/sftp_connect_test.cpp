/*
 * Connects SFTP accounts through SFTPConnector and checks what is left behind: the registered
 * account, the number of open connections, the known_hosts file and the server's log. The fixture
 * joins a fresh account manager to the connector and takes the login details from the running
 * sshd. Tests post those details, sometimes altered, and then compare the manager's view with the
 * server's.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "ssh/ssh_test_support.h"
#include "support/wait.h"
#include "users/sftp_connect.h"

namespace users {
namespace {

// Returns an empty string both for an empty file and for one that cannot be opened.
std::string slurp(const std::string& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

// Searches again from one character after each hit, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ConnectTest : public ssh::testing::SshdTest {
 protected:
  void SetUp() override {
    SshdTest::SetUp();
    if (IsSkipped()) return;
    connector_.knownHostsPath = knownHosts_;
    connector_.timeout = std::chrono::seconds(30);
    connector_.accounts = accounts_.get();
    // Forgetting a user here means removing it from the manager, and success is reported whether
    // or not the ID was known.
    connector_.forgetUser = [this](const std::string& id) -> base::Status {
      accounts_->RemoveUser(id);
      return {};
    };
  }
  sftpArgs Args() const {
    return sftpArgs{"127.0.0.1", sshd_.Port(), sshd_.User(), sshd_.Password(), sshd_.Home(), ""};
  }
  // Polls, because the server counts a connection as closed some time after the client has let go
  // of it.
  bool WaitOpen(int n) {
    return test_support::waitUntil([&] { return sshd_.Open() == n; });
  }
  // The connector keeps a plain pointer to this manager, so the manager is declared first and
  // destroyed last.
  std::shared_ptr<UserManager> accounts_ = NewUserManager();
  SFTPConnector connector_;
};

TEST_F(ConnectTest, RegistersTheAccountAndReplacesItOnRepost) {
  ASSERT_TRUE(ConnectSFTPAccount(connector_, Args(), false));
  // The ID is user, host and port; the kind of access is no part of it.
  const std::string id = "zrtest@127.0.0.1:" + std::to_string(sshd_.Port());
  auto first = accounts_->GetUser(id);
  ASSERT_TRUE(first);
  EXPECT_EQ(base::json::write(json_encode(**first)),
            R"({"id":")" + id + R"(","account_id":"zrtest","name":"zrtest","email":"","country":"","provider":"sftpreadonly"})");
  // The read-write kind has the same ID, so it replaces the read-only one.
  auto second = ConnectSFTPAccount(connector_, Args(), true);
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_EQ(accounts_->GetAllUsers().size(), 1u);
  EXPECT_EQ((*accounts_->GetUser(id))->Details.Provider, "sftpreadwrite");
  // This reference keeps the replaced client alive, and its connection with it. Once it is
  // dropped, the second account's connection is the one left.
  first->reset();
  EXPECT_TRUE(WaitOpen(1));
}

// However the four posts interleave, one account may remain, and each client that was replaced or
// refused has to give up its connection.
TEST_F(ConnectTest, ConcurrentPostsLeaveOneAccountAndNoStrayConnection) {
  std::vector<std::thread> ts;
  std::atomic<int> refused{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      auto st = ConnectSFTPAccount(connector_, Args(), false);
      // How many posts are refused depends on timing, so the count is printed on failure but not
      // checked.
      if (!st) {
        EXPECT_EQ(st.error().text(), "client for the user already exists");
        ++refused;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(accounts_->GetAllUsers().size(), 1u);
  EXPECT_TRUE(WaitOpen(1)) << sshd_.Open() << " open, " << refused << " refused";
  accounts_->RemoveUser("zrtest@127.0.0.1:" + std::to_string(sshd_.Port()));
  EXPECT_TRUE(WaitOpen(0));
}

TEST_F(ConnectTest, ChangedHostKeySendsNoPasswordAndKeepsKnownHosts) {
  ASSERT_TRUE(ConnectSFTPAccount(connector_, Args(), false));
  const std::string before = slurp(knownHosts_);
  // An empty string means success. The first connection recorded the server's host key, and after
  // the restart the server shows a different one.
  ASSERT_EQ(sshd_.Restart(), "");
  // The phrase appears in sshd's log lines for accepted and for failed passwords, so an unchanged
  // count means that no password was tried.
  size_t attempts = count(sshd_.Log(), " password for ");
  auto st = ConnectSFTPAccount(connector_, Args(), false);
  ASSERT_FALSE(st);
  const std::string addr = "127.0.0.1:" + std::to_string(sshd_.Port());
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test. The rest of the message is left open.
  EXPECT_EQ(st.error().text().rfind("unable to connect to [" + addr + "]: ssh: host key mismatch for [127.0.0.1]:", 0),
            0u)
      << st.error().text();
  EXPECT_EQ(count(sshd_.Log(), " password for "), attempts);
  EXPECT_EQ(slurp(knownHosts_), before);
  EXPECT_EQ(accounts_->GetAllUsers().size(), 1u);  // the earlier account stays
}

TEST_F(ConnectTest, DialFailuresNameTheAddress) {
  auto wrong = Args();
  wrong.Password = "nope";
  auto st = ConnectSFTPAccount(connector_, wrong, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unable to connect to [127.0.0.1:" + std::to_string(sshd_.Port()) +
                                   "]: ssh: unable to authenticate, attempted methods [password], no supported "
                                   "methods remain");
  // An IPv6 literal is bracketed in the address, kept as typed in the ID.
  auto v6 = Args();
  v6.Hostname = "::1";
  v6.Port = 1;
  st = ConnectSFTPAccount(connector_, v6, false);
  ASSERT_FALSE(st);
  // The outer brackets belong to the message and the inner ones to the IPv6 address.
  EXPECT_EQ(st.error().text().rfind("unable to connect to [[::1]:1]: ", 0), 0u) << st.error().text();
  auto noPort = Args();
  noPort.Port = 0;
  st = ConnectSFTPAccount(connector_, noPort, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unable to connect to [127.0.0.1:0]: ssh: invalid port 0");
  // A server that accepts and says nothing fails within the time-out.
  ssh::testing::SilentListener listener;
  auto silent = Args();
  silent.Port = listener.Port();
  // Lowered from 30 seconds for the rest of the test, so this case comes last.
  connector_.timeout = std::chrono::milliseconds(300);
  st = ConnectSFTPAccount(connector_, silent, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("unable to connect to [127.0.0.1:" + std::to_string(silent.Port) + "]: ", 0), 0u);
  // None of the failed attempts may leave an account behind.
  EXPECT_TRUE(accounts_->GetAllUsers().empty());
}

}  // namespace
}  // namespace users

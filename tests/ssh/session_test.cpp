#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "ssh/known_hosts.h"
#include "ssh/libssh_channel_client.h"
#include "ssh/ssh_test_support.h"
#include "support/wait.h"

namespace ssh {
namespace {

using testing::SshdTest;

std::string readAll(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

TEST(HostPort, Join) {
  EXPECT_EQ(JoinHostPort("::1", 22), "[::1]:22");
  EXPECT_EQ(JoinHostPort("example.test", 2222), "example.test:2222");
}

// libssh would take port 0 for 22; a port out of range is refused before
// any connection, and no host key is recorded for it.
TEST(SessionDial, RefusesAPortOutOfRangeBeforeDialling) {
  char tmpl[] = "/tmp/zr-port-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  DialOptions o;
  o.host = "127.0.0.1";
  o.user = "nobody";
  o.password = "unused";
  o.knownHostsPath = std::string(tmpl) + "/known_hosts";
  o.timeout = std::chrono::seconds(30);
  for (int64_t port : {0, -1, 65536}) {
    o.port = port;
    auto s = Session::Dial(o);
    ASSERT_FALSE(s) << port;
    EXPECT_EQ(s.error().text(), "ssh: invalid port " + std::to_string(port));
  }
  EXPECT_FALSE(std::filesystem::exists(o.knownHostsPath));
  std::filesystem::remove_all(tmpl);
}

TEST(KnownHosts, RecordsOnceAndRefusesOtherKeys) {
  char tmpl[] = "/tmp/zr-kh-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  std::string path = std::string(tmpl) + "/known_hosts";
  ASSERT_TRUE(VerifyHostKey(path, "::1", 2222, "ssh-ed25519", "AAAA1"));
  ASSERT_TRUE(VerifyHostKey(path, "::1", 2222, "ssh-ed25519", "AAAA1"));
  ASSERT_TRUE(VerifyHostKey(path, "h", 22, "ssh-ed25519", "AAAA2"));
  EXPECT_EQ(readAll(path), "[::1]:2222 ssh-ed25519 AAAA1\nh ssh-ed25519 AAAA2\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto changed = VerifyHostKey(path, "::1", 2222, "ssh-ed25519", "BBBB");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(),
            "ssh: host key mismatch for [::1]:2222: the server's ssh-ed25519 key differs from the one in " + path);
  EXPECT_FALSE(VerifyHostKey(path, "::1", 2222, "ssh-rsa", "AAAA1"));  // another type
  EXPECT_EQ(readAll(path), "[::1]:2222 ssh-ed25519 AAAA1\nh ssh-ed25519 AAAA2\n");
  std::filesystem::remove_all(tmpl);
}

TEST_F(SshdTest, DialRecordsHostKeyAndConcurrentFirstDialsRecordOne) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      auto s = Session::Dial(Options());
      if (s) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 4);
  std::string kh = readAll(knownHosts_);
  EXPECT_EQ(std::count(kh.begin(), kh.end(), '\n'), 1) << kh;
  EXPECT_EQ(kh.rfind("[127.0.0.1]:" + std::to_string(sshd_.Port()) + " ssh-ed25519 ", 0), 0u) << kh;
}

TEST_F(SshdTest, WrongPasswordFails) {
  auto o = Options();
  o.password = "wrong";
  auto s = Session::Dial(o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "ssh: unable to authenticate, attempted methods [password], no supported methods remain");
}

TEST_F(SshdTest, ChangedHostKeyFailsBeforeThePasswordIsSent) {
  ASSERT_TRUE(Session::Dial(Options()));
  std::string before = readAll(knownHosts_);
  for (std::string type : {"ed25519", "ecdsa"}) {
    ASSERT_EQ(sshd_.Restart(type), "");
    auto s = Session::Dial(Options());
    ASSERT_FALSE(s) << type;
    EXPECT_NE(s.error().text().find("host key mismatch"), std::string::npos) << s.error().text();
    EXPECT_EQ(readAll(knownHosts_), before);
  }
  // Only the first, trusted dial tried a password.
  std::string log = sshd_.Log();
  size_t first = log.find("Accepted password");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("password", log.find("Accepted password") + 20), std::string::npos) << log;
}

TEST_F(SshdTest, SilentServerTimesOut) {
  testing::SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  auto o = Options();
  o.port = silent.Port();
  o.timeout = std::chrono::milliseconds(500);
  auto started = std::chrono::steady_clock::now();
  auto s = Session::Dial(o);
  ASSERT_FALSE(s);
  // Without the time-out the dial would wait for ever; the bound only
  // tells the two apart, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}


TEST_F(SshdTest, KeepAliveReachesServerAndStopsWhenCut) {
  auto s = Session::Dial(Options());
  ASSERT_TRUE(s) << s.error().text();
  KeepAlive ka(**s, std::chrono::milliseconds(1000));
  test_support::waitUntil([&] {
    return sshd_.Log().find("server_input_global_request: rtype keepalive@openssh.com want_reply 1") !=
           std::string::npos;
  });
  EXPECT_NE(sshd_.Log().find("server_input_global_request: rtype keepalive@openssh.com want_reply 1"),
            std::string::npos);
  sshd_.CutAll();
  EXPECT_TRUE((*s)->WaitEnded(std::chrono::seconds(60)));
  EXPECT_TRUE(test_support::waitUntil([&] { return ka.Stopped(); }));
}

// A loopback echo server for the direct channels.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[65536];
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) (void)!::write(c, buf, static_cast<size_t>(n));
      ::close(c);
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    t_.join();
  }
  int port_ = 0;

 private:
  int fd_;
  std::thread t_;
};

TEST_F(SshdTest, ChannelClientCarriesBytesBothWays) {
  Echo echo;
  auto c = DialChannelClient(Options());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->RemoteAddr(), "127.0.0.1:" + std::to_string(sshd_.Port()));
  EXPECT_FALSE((*c)->Dial("udp", "127.0.0.1:1"));
  auto st = (*c)->Dial("tcp", "127.0.0.1:" + std::to_string(echo.port_));
  ASSERT_TRUE(st) << st.error().text();
  std::string sent(3 << 20, 'x');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  std::thread writer([&] { ASSERT_TRUE((*st)->Write({reinterpret_cast<const uint8_t*>(sent.data()), sent.size()})); });
  std::string got;
  std::vector<uint8_t> buf(70000);
  while (got.size() < sent.size()) {
    auto n = (*st)->Read(buf);
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  writer.join();
  EXPECT_EQ(got, sent);
  // Close from another thread wakes a blocked Read.
  std::thread closer([&] {
    // Late on purpose: the Read should be waiting when the close comes (one
    // that has not started yet fails all the same).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)(*st)->Close();
  });
  auto n = (*st)->Read(buf);
  closer.join();
  EXPECT_FALSE(n && *n > 0);
  st->reset();
  ASSERT_TRUE((*c)->Close());
}

}  // namespace
}  // namespace ssh

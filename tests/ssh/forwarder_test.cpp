#include "ssh/forwarder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "fakes/sshd/sshd_dial.h"
#include "fakes/sshd/sshd_fixture.h"
#include "ravelline/socket.h"
#include "ssh/libssh_channel_client.h"

namespace {

using namespace std::chrono_literals;

class SocketStream : public ssh::Stream {
 public:
  explicit SocketStream(int fd) : conn_(fd) {}
  base::Result<size_t> Read(std::span<uint8_t> p) override {
    auto n = conn_.Read(p);
    if (!n && base::is_eof(n.error())) return size_t{0};
    return n;
  }
  base::Status Write(std::span<const uint8_t> p) override { return conn_.WriteAll(p); }
  base::Status Close() override {
    ++closes;
    if (closeFails) return base::fail("close: broken");
    return conn_.Close();
  }
  // Closes the socket without counting (the test's own end).
  void shut() { (void)conn_.Close(); }
  std::atomic<int> closes{0};
  bool closeFails = false;

 private:
  ravelline::LocalConn conn_;
};

// Two connected streams: the forwarder's end and the test's end.
std::pair<std::unique_ptr<SocketStream>, std::unique_ptr<SocketStream>> socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_unique<SocketStream>(fds[0]), std::make_unique<SocketStream>(fds[1])};
}

std::string read_some(ssh::Stream& s) {
  std::vector<uint8_t> buf(256);
  auto n = s.Read(buf);
  if (!n) return "error: " + n.error().text();
  return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
}

void write(ssh::Stream& s, std::string_view text) {
  ASSERT_TRUE(s.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

// An echo service on loopback: what the channels reach.
class EchoServer {
 public:
  EchoServer() : listener_(*ravelline::Listener::Listen(0)) {
    accept_ = std::thread([this] {
      while (auto fd = listener_->Accept()) {
        auto conn = std::make_shared<ravelline::LocalConn>(*fd);
        std::lock_guard lock(mu_);
        conns_.push_back(conn);
        echoes_.emplace_back([conn] {
          std::vector<uint8_t> buf(256);
          while (auto n = conn->Read(buf))
            if (!conn->WriteAll(std::span(buf.data(), *n))) break;
          (void)conn->Close();
        });
      }
    });
  }
  ~EchoServer() {
    (void)listener_->Close();
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) (void)c->Close();
    for (auto& t : echoes_) t.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(listener_->port()); }

 private:
  std::unique_ptr<ravelline::Listener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ravelline::LocalConn>> conns_;
  std::vector<std::thread> echoes_;
};

// Channels as plain loopback connections to the address asked for.
class FakeClient : public ssh::ChannelClient {
 public:
  base::Result<std::unique_ptr<ssh::Stream>> Dial(std::string_view network, std::string_view address) override {
    {
      std::lock_guard lock(mu_);
      dials.emplace_back(std::string(network) + " " + std::string(address));
    }
    if (refuse) return base::fail("ssh: rejected: administratively prohibited (open failed)");
    TRY_ASSIGN(int fd, ravelline::dial_tcp("127.0.0.1", static_cast<uint16_t>(ssh::PortOf(address)), 2s));
    return std::unique_ptr<ssh::Stream>(std::make_unique<SocketStream>(fd));
  }
  std::string RemoteAddr() const override { return "127.0.0.1:2222"; }
  base::Status Close() override { return {}; }
  bool refuse = false;
  std::mutex mu_;
  std::vector<std::string> dials;
};

class LogLines {
 public:
  LogLines() { base::log::capture(&LogLines::sink, this); }
  ~LogLines() { base::log::capture(nullptr, nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  static void sink(std::string_view line, void* self) {
    auto* me = static_cast<LogLines*>(self);
    std::string_view text = line.size() > 20 ? line.substr(20) : line;
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::lock_guard lock(me->mu_);
    me->lines_.emplace_back(text);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::unique_ptr<SocketStream> dial(const ssh::PortForwarder& f) {
  auto fd = ravelline::dial_tcp("127.0.0.1", static_cast<uint16_t>(f.LocalPort()), 2s);
  EXPECT_TRUE(fd) << fd.error().text();
  return std::make_unique<SocketStream>(*fd);
}

TEST(ConnForwarder, CopiesBothWaysAndEndsWhenTheRemoteCloses) {
  auto [local, localPeer] = socket_pair();
  auto [channel, remotePeer] = socket_pair();
  auto* localRaw = local.get();
  ssh::ConnForwarder pair(std::move(local), std::move(channel));
  base::Status served;
  std::thread serve([&] { served = pair.Serve(); });

  write(*localPeer, "ping");
  EXPECT_EQ(read_some(*remotePeer), "ping");
  write(*remotePeer, "pong");
  EXPECT_EQ(read_some(*localPeer), "pong");

  auto again = pair.Serve();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Zorurudion forwarder already started");
  EXPECT_FALSE(pair.Closed());

  remotePeer->shut();
  EXPECT_EQ(read_some(*localPeer), "");  // the local connection was closed
  serve.join();
  EXPECT_TRUE(served);
  EXPECT_TRUE(pair.Done().done());
  EXPECT_TRUE(pair.Closed());
  EXPECT_EQ(localRaw->closes, 1);
}

TEST(ConnForwarder, CloseClosesBothEvenWhenTheFirstFails) {
  auto [local, localPeer] = socket_pair();
  auto [channel, remotePeer] = socket_pair();
  local->closeFails = true;
  auto* localRaw = local.get();
  auto* channelRaw = channel.get();
  ssh::ConnForwarder pair(std::move(local), std::move(channel));

  auto closed = pair.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "close: broken");
  EXPECT_EQ(channelRaw->closes, 1);
  EXPECT_EQ(read_some(*remotePeer), "");
  EXPECT_TRUE(pair.Close());  // each connection is closed once
  EXPECT_EQ(localRaw->closes, 1);
  EXPECT_EQ(channelRaw->closes, 1);
  localPeer->shut();
}

class PortForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_shared<FakeClient>();
    forwarder = std::make_unique<ssh::PortForwarder>(*ssh::ListenLoopback(0), "tcp", echo.addr(), client);
    serve = std::thread([this] { served = forwarder->Serve(); });
  }
  void TearDown() override {
    if (forwarder) (void)forwarder->Close();
    if (serve.joinable()) serve.join();
    forwarder.reset();
  }
  EchoServer echo;
  std::shared_ptr<FakeClient> client;
  std::unique_ptr<ssh::PortForwarder> forwarder;
  std::thread serve;
  base::Status served;
};

TEST_F(PortForwarderTest, ClosingLeavesPairsRunningUntilTheirConnectionsAreClosed) {
  auto a = dial(*forwarder);
  auto b = dial(*forwarder);
  write(*a, "one");
  write(*b, "two");
  EXPECT_EQ(read_some(*a), "one");
  EXPECT_EQ(read_some(*b), "two");

  EXPECT_TRUE(forwarder->Close());
  serve.join();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().text(), "accept tcp " + forwarder->LocalAddr() + ": use of closed network connection");
  EXPECT_FALSE(forwarder->Done().wait_for(50ms));
  write(*a, "still");
  EXPECT_EQ(read_some(*a), "still");

  forwarder->CloseZorurudions();
  EXPECT_EQ(read_some(*a), "");
  EXPECT_EQ(read_some(*b), "");
  EXPECT_TRUE(forwarder->Done().wait_for(60s));
  EXPECT_TRUE(forwarder->Close());
  std::lock_guard lock(client->mu_);
  EXPECT_EQ(client->dials, (std::vector<std::string>{"tcp " + echo.addr(), "tcp " + echo.addr()}));
}

TEST_F(PortForwarderTest, CloseWithoutPairsIsDoneAtOnce) {
  EXPECT_TRUE(forwarder->Close());
  EXPECT_TRUE(forwarder->Done().done());
  EXPECT_TRUE(forwarder->Close());
}

TEST_F(PortForwarderTest, RefusedChannelClosesTheLocalConnectionAndKeepsNoPair) {
  LogLines log;
  client->refuse = true;
  auto a = dial(*forwarder);
  EXPECT_EQ(read_some(*a), "");
  EXPECT_TRUE(forwarder->Close());
  EXPECT_TRUE(forwarder->Done().done());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Failed to open SSH channel from " + forwarder->LocalAddr() + " to " +
                                                  echo.addr() +
                                                  " via 127.0.0.1:2222: ssh: rejected: administratively prohibited "
                                                  "(open failed)"});
}

TEST_F(PortForwarderTest, DestroyingEndsLivePairs) {
  auto a = dial(*forwarder);
  write(*a, "x");
  EXPECT_EQ(read_some(*a), "x");
  (void)forwarder->Close();
  serve.join();
  forwarder.reset();
  EXPECT_EQ(read_some(*a), "");
}

TEST(PortForwarder, Ports) {
  struct Case {
    const char* addr;
    int64_t port;
  } cases[] = {
      {"127.0.0.1:2222", 2222}, {"[::1]:22", 22}, {"example:0", 0}, {"127.0.0.1", 0},
      {"host:ssh", 0},          {"host:", 0},     {"::1", 0},        {"[::1]", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ssh::PortOf(c.addr), c.port) << c.addr;

  auto l = ssh::ListenLoopback(0);
  ASSERT_TRUE(l);
  auto addr = (*l)->Addr();
  ssh::PortForwarder f(std::move(*l), "tcp", "10.0.0.1", std::make_shared<FakeClient>());
  EXPECT_EQ(f.LocalAddr(), addr);
  EXPECT_EQ(f.LocalPort(), ssh::PortOf(addr));
  EXPECT_GT(f.LocalPort(), 0);
  EXPECT_EQ(f.RemotePort(), 0);
}

// Through a real sshd that lets channels reach the echo service only.
class SshdForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::SshdFixture::Options opts;
    opts.extraConfig = {"PermitOpen " + echo.addr()};
    sshd = std::make_unique<fakes::SshdFixture>(opts);
    std::string why = sshd->Start();
    if (!why.empty()) GTEST_SKIP() << why;
    auto c = ssh::DialChannelClient(fakes::DialOptionsFor(*sshd));
    ASSERT_TRUE(c) << c.error().text();
    client = std::move(*c);
  }
  void TearDown() override {
    for (auto& f : forwarders) (void)f->Close();
    for (auto& t : serving) t.join();
    forwarders.clear();
    if (client) {
      EXPECT_TRUE(client->Close());
    }
  }
  ssh::PortForwarder& start(const std::string& remote) {
    forwarders.push_back(std::make_unique<ssh::PortForwarder>(*ssh::ListenLoopback(0), "tcp", remote, client));
    auto* f = forwarders.back().get();
    serving.emplace_back([f] { (void)f->Serve(); });
    return *f;
  }

  EchoServer echo;
  std::unique_ptr<fakes::SshdFixture> sshd;
  std::shared_ptr<ssh::ChannelClient> client;
  std::vector<std::unique_ptr<ssh::PortForwarder>> forwarders;
  std::vector<std::thread> serving;
};

TEST_F(SshdForwarderTest, CarriesBytesAndEndsPairsOnRequest) {
  auto& f = start(echo.addr());
  auto a = dial(f);
  auto b = dial(f);
  write(*a, "through sshd");
  write(*b, "second pair");
  EXPECT_EQ(read_some(*a), "through sshd");
  EXPECT_EQ(read_some(*b), "second pair");
  EXPECT_TRUE(f.Close());
  EXPECT_FALSE(f.Done().wait_for(50ms));
  f.CloseZorurudions();
  EXPECT_EQ(read_some(*a), "");
  EXPECT_EQ(read_some(*b), "");
  EXPECT_TRUE(f.Done().wait_for(60s));
}

TEST_F(SshdForwarderTest, RefusedChannelIsLoggedAndClosesTheLocalConnection) {
  LogLines log;
  auto& f = start("127.0.0.1:9");
  auto a = dial(f);
  EXPECT_EQ(read_some(*a), "");
  EXPECT_TRUE(f.Close());
  EXPECT_TRUE(f.Done().wait_for(60s));
  // The channel number in libssh's text varies; "(1)" is "administratively prohibited".
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Failed to open SSH channel from " + f.LocalAddr() + " to 127.0.0.1:9 via " +
                               client->RemoteAddr() + ": ssh: Channel opening failure: channel ",
                           0),
            0u)
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" error (1) open failed")) << lines[0];
}

}  // namespace

/*
 * Checks how a WebSocketVMServer counts, numbers and ends its connections, both during a handshake
 * and after one has succeeded. HandoffConn keeps its caller until the connection is over and then
 * returns the reason, so tests that need a live connection run it through std::async, end the
 * connection from outside and collect the status. One kind of socket only blocks or fails on
 * reads; where a handshake must succeed, a socket pair with a client-side handshake takes its
 * place.
 */
#include "vmserver/websocket_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>

#include "base/json.h"
#include "base/websocket.h"
#include "support/wait.h"
#include "vmcontrol/channel_peer.h"
#include "vmcontrol/log_capture.h"
#include "vmcontrol/storage/store.h"

namespace vmserver {
namespace {

// A socket whose reads wait until it is closed (or fail at once with a
// dropped connection).
class BlockingSocket : public WebSocketConn {
 public:
  explicit BlockingSocket(bool dropped = false) : dropped_(dropped) {}
  // The flag is set under the lock; otherwise a reader between its check and its sleep could miss
  // the notification and wait for ever.
  base::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::Result<vmcontrol::connection::secureconn::WsRead> ReadMessage() override {
    if (dropped_) {
      auto d = std::make_shared<base::http::WsCloseDetail>();
      // WebSocket reserves 1006 for a connection lost without a close frame. The code is carried
      // in the detail as well as in the text.
      d->code = 1006;
      return base::fail(base::Error("websocket: close 1006 (abnormal closure): unexpected EOF").with_detail(d));
    }
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and lets a read that begins after Close return at
    // once.
    cv_.wait(lock, [&] { return closed_; });
    return base::fail("use of closed network connection");
  }
  // Writes succeed and go nowhere, so a handshake on this socket can only stall or fail at a read.
  base::Status WriteMessage(int, std::string_view) override { return {}; }

 private:
  const bool dropped_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct WebSocketServerTest : ::testing::Test {
  std::shared_ptr<WebSocketVMServer> server;
  std::filesystem::path root;
  std::optional<agentcore::util::crypto::PrivateKey> ownerKey, serverKey;

  void SetUp() override {
    static std::atomic<int> n{0};
    std::string name = std::to_string(::getpid()) + "ws" + std::to_string(n++);
    root = std::filesystem::path(::testing::TempDir()) / name;
    std::filesystem::create_directories(root);
    auto store = vmcontrol::storage::MakeStoreForZorurud("file:p" + name + "?mode=memory&cache=shared",
                                                         "file:m" + name + "?mode=memory&cache=shared", nullptr);
    ASSERT_TRUE(store);
    ownerKey = agentcore::util::crypto::GenerateRSAKey(2048).value();
    auto owner = std::make_shared<agentcore::users::UserInfo>();
    owner->ID = "owner-1";
    owner->AccountName = "owner-1";
    // The owner is known by the public half of ownerKey, and the client side later proves itself
    // with the private half.
    owner->PublicKeyDER = agentcore::util::crypto::KeyToDER(ownerKey->Public().value()).value();
    ServicesOptions o;
    o.environment = DefaultServicesEnvironment({{'C', root.string()}});
    o.core.domainLookup = [] { return std::string(); };
    serverKey = agentcore::util::crypto::GenerateRSAKey(2048).value();
    server = std::make_shared<WebSocketVMServer>(
        NewServices(*store, owner, "backend.test", std::move(o)), *serverKey,
        [](const std::string&) -> base::Result<agentcore::connection::BackendClientPtr> {
          return std::make_shared<agentcore::connection::BackendClient>();
        });
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // The second check turns a wait that ran out into a failure that shows the real count.
  void waitForCount(size_t n) {
    test_support::waitUntil([&] { return server->ZorurudionCount() == n; });
    EXPECT_EQ(server->ZorurudionCount(), n);
  }
};

TEST_F(WebSocketServerTest, HandshakingSocketsCountAndCloseAndTheServerGoesOn) {
  EXPECT_EQ(server->ZorurudionCount(), 0u);
  server->CloseZorurudions();  // nothing to close
  // The second round shows that closing all connections does not stop the server from taking new
  // ones.
  for (int round = 0; round < 2; ++round) {
    auto socket = std::make_shared<BlockingSocket>();
    auto done = std::async(std::launch::async, [&] { return server->HandoffConn(base::Context::background(), socket); });
    // Closing before the server has counted the socket would find nothing to close, and done.get()
    // would then never return.
    waitForCount(1);
    server->CloseZorurudions();
    auto st = done.get();
    ASSERT_FALSE(st);
    // A match searched from position 0 can only lie at the start, so this checks the prefix and
    // leaves the rest of the text open.
    EXPECT_EQ(st.error().text().rfind("failed to create secure conn: handshake failed: ", 0), 0u) << st.error().text();
    EXPECT_EQ(server->ZorurudionCount(), 0u);
  }
}

TEST_F(WebSocketServerTest, APeerThatDropsDuringTheHandshakeGivesTheCloseErrorItself) {
  // The read fails at once, so HandoffConn returns by itself and needs no second thread.
  auto st = server->HandoffConn(base::Context::background(), std::make_shared<BlockingSocket>(true));
  ASSERT_FALSE(st);
  // Unlike a socket closed locally, the peer's close error comes back without the "handshake
  // failed" prefix.
  EXPECT_EQ(st.error().text(), "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(server->ZorurudionCount(), 0u);
}

TEST_F(WebSocketServerTest, ConnectionIDsStartAtOneAndAreNeverReused) {
  // Must be in place before the first connection, as the IDs are read from the log lines.
  vmcontrol::testing::LogCapture logs(agentcore::logger::LogLevel::Info);
  server->iterations = 2;
  auto serverPub = serverKey->Public().value();
  // Each connection ends before the next: an ID freed by the one before is
  // still not given again.
  for (int i = 0; i < 3; ++i) {
    auto pair = vmcontrol::testing::MakeSocketPair();
    auto done = std::async(std::launch::async,
                           [&] { return server->HandoffConn(base::Context::background(), pair.server); });
    auto peer = vmcontrol::testing::ClientHandshake(pair.client, "owner-1", *ownerKey, serverPub);
    ASSERT_TRUE(peer) << peer.error().text();
    waitForCount(1);
    // The two bytes are 1000 with the high byte first (3 * 256 + 232), the code for a normal
    // closure.
    ASSERT_TRUE(pair.client->WriteMessage(vmcontrol::connection::secureconn::CloseMessage, std::string("\x03\xe8", 2)));
    auto st = done.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "websocket: close 1000");
    EXPECT_EQ(server->ZorurudionCount(), 0u);
  }
  std::vector<std::string> closed;
  for (const auto& line : logs.lines()) {
    auto entry = base::json::parse(line);
    ASSERT_TRUE(entry) << line;
    std::string text = (*entry)["data"].get<std::string>();
    // Keeps what stands before the closing message: "conn 2: zorurudion closed by user owner-1"
    // gives "conn 2". Other log lines are passed over.
    if (auto at = text.find(": zorurudion closed by user owner-1"); at != std::string::npos)
      closed.push_back(text.substr(0, at));
  }
  EXPECT_EQ(closed, (std::vector<std::string>{"conn 1", "conn 2", "conn 3"}));
}

}  // namespace
}  // namespace vmserver

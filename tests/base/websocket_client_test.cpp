#include <gtest/gtest.h>

#include <boost/beast/websocket/detail/hybi13.hpp>
#include <optional>
#include <thread>

#include "base/http_client.h"
#include "base/websocket.h"
#include "fakes/backend/fake_backend.h"
#include "raw_websocket.h"

namespace base::http {
namespace {

class WebSocketClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fake_) {
      auto fb = fakes::FakeBackend::start();
      ASSERT_TRUE(fb) << fb.error().text();
      fake_ = std::move(*fb);
    }
  }
  void SetUp() override {
    ASSERT_TRUE(fake_->reset());
    ASSERT_TRUE(fake_->add_rule({{"prefix", "/ws/echo"}, {"responses", {{{"websocket", "echo"}}}}}));
    ASSERT_TRUE(fake_->add_rule(
        {{"path", "/ws/refused"}, {"responses", {{{"status", 403}, {"json", {{"message", "no socket for you"}}}}}}}));
  }
  static inline std::unique_ptr<fakes::FakeBackend> fake_;
};

std::optional<TransportFailure> kind_of(const Error& e) {
  auto* d = e.find<TransportErrorDetail>();
  if (!d) return std::nullopt;
  return d->kind;
}

TEST_F(WebSocketClientTest, EchoesOverPlainAndTLSWithTheHandshakeHeaders) {
  for (bool tls : {false, true}) {
    DialOptions o;
    o.ca_certs_pem = fake_->ca_pem();
    o.headers.set("Cookie", "MV_AUTH=s1");
    std::string url = (tls ? "wss://" + fake_->https_host() : "ws://" + fake_->http_host()) + "/ws/echo?x=1";
    auto ws = dial_websocket(url, o);
    ASSERT_TRUE(ws) << ws.error().text();
    // Writes from several threads at once are serialised.
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
      writers.emplace_back([&, i] { EXPECT_TRUE((*ws)->write({.binary = true, .data = std::string(1000, 'a' + i)})); });
    for (auto& w : writers) w.join();
    for (int i = 0; i < 4; ++i) {
      auto m = (*ws)->read();
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_TRUE(m->binary);
      EXPECT_EQ(m->data.size(), 1000u);
    }
    ASSERT_TRUE((*ws)->write({.binary = false, .data = "hello"}));
    auto text = (*ws)->read();
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->binary);
    EXPECT_EQ(text->data, "hello");
    auto closed = (*ws)->close(1000, "bye");
    EXPECT_TRUE(closed) << closed.error().text();
    auto recs = fake_->requests();
    ASSERT_TRUE(recs);
    EXPECT_EQ(recs->back().target, "/ws/echo?x=1");
    EXPECT_EQ(recs->back().cookie, "MV_AUTH=s1");
    ASSERT_TRUE(fake_->reset());
    SetUp();
  }
}

TEST_F(WebSocketClientTest, RefusedHandshakeCarriesTheReply) {
  auto ws = dial_websocket("ws://" + fake_->http_host() + "/ws/refused", {});
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().text(), "websocket: bad handshake");
  auto* d = ws.error().find<WsHandshakeDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, 403);
  EXPECT_NE(d->body.find("no socket for you"), std::string::npos) << d->body;
}

TEST_F(WebSocketClientTest, TransportFailures) {
  auto untrusted = dial_websocket("wss://" + fake_->https_host() + "/ws/echo", {});
  ASSERT_FALSE(untrusted);
  auto* d = untrusted.error().find<TransportErrorDetail>();
  ASSERT_NE(d, nullptr) << untrusted.error().text();
  EXPECT_EQ(d->kind, TransportFailure::kTls);
  EXPECT_EQ(d->x509_verify_result, 20);
  EXPECT_FALSE(d->peer_leaf_der.empty());

  auto refused = dial_websocket("ws://127.0.0.1:1/", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_of(refused.error()), TransportFailure::kRefused) << refused.error().text();

  ASSERT_TRUE(fake_->add_rule({{"path", "/ws/hang"}, {"responses", {{{"hang", true}}}}}));
  DialOptions slow;
  slow.handshake_timeout = std::chrono::milliseconds(300);
  auto timed_out = dial_websocket("ws://" + fake_->http_host() + "/ws/hang", slow);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(kind_of(timed_out.error()), TransportFailure::kTimeout) << timed_out.error().text();

  DialOptions cancelled;
  cancelled.context = Context::with_timeout(Context::background(), std::chrono::milliseconds(200));
  auto c = dial_websocket("ws://" + fake_->http_host() + "/ws/hang", cancelled);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "context deadline exceeded");
  EXPECT_EQ(c.error().code(), kDeadlineExceededCode);
  EXPECT_EQ(kind_of(c.error()), TransportFailure::kCancelled);
}

// An ended context stops the dial at whichever step it is: the lookup of a
// numeric host may be in before its cancel, yet nothing goes on to the server.
TEST_F(WebSocketClientTest, AnEndedContextEndsTheDialBeforeTheServer) {
  auto ended = Context::with_cancel(Context::background());
  ended.cancel();
  DialOptions o;
  o.context = ended;
  for (int i = 0; i < 200; ++i) {
    auto ws = dial_websocket("ws://" + fake_->http_host() + "/ws/echo", o);
    ASSERT_FALSE(ws) << i;
    EXPECT_EQ(kind_of(ws.error()), TransportFailure::kCancelled) << ws.error().text();
    EXPECT_EQ(ws.error().text(), "context canceled");
  }
  auto recs = fake_->requests();
  ASSERT_TRUE(recs);
  EXPECT_TRUE(recs->empty());
}

TEST_F(WebSocketClientTest, DialsThroughAnHTTPProxy) {
  DialOptions o;
  o.ca_certs_pem = fake_->ca_pem();
  o.proxy = "http://127.0.0.1:" + std::to_string(fake_->proxy_port());
  auto ws = dial_websocket("wss://" + fake_->https_host() + "/ws/echo", o);
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_TRUE((*ws)->write({.binary = false, .data = "via proxy"}));
  EXPECT_EQ((*ws)->read()->data, "via proxy");
  auto recs = fake_->requests();
  ASSERT_TRUE(recs);
  EXPECT_EQ(recs->front().method, "CONNECT");
  EXPECT_EQ(recs->front().target, fake_->https_host());
}

// Both kinds of client (plain over our framing, TLS over Beast) refuse a
// message past the default limit and read it once the limit is raised. Both
// send the close 1009; over TLS the code seen may be that of the TLS
// shutdown that follows, which fails while the echo is still coming.
TEST_F(WebSocketClientTest, DefaultReadLimitOverPlainAndTLS) {
  const std::string big(kDefaultReadLimit + 1, 'b');
  for (bool tls : {false, true}) {
    for (bool raised : {false, true}) {
      DialOptions o;
      o.ca_certs_pem = fake_->ca_pem();
      std::string url = (tls ? "wss://" + fake_->https_host() : "ws://" + fake_->http_host()) + "/ws/echo";
      auto ws = dial_websocket(url, o);
      ASSERT_TRUE(ws) << ws.error().text();
      if (raised) (*ws)->set_read_limit(2 * kDefaultReadLimit);
      ASSERT_TRUE((*ws)->write_binary(big));
      auto m = (*ws)->read();
      if (raised) {
        ASSERT_TRUE(m) << m.error().text();
        EXPECT_EQ(m->data.size(), big.size());
        continue;
      }
      ASSERT_FALSE(m) << (tls ? "tls" : "plain");
      auto* d = m.error().find<WsCloseDetail>();
      ASSERT_NE(d, nullptr) << m.error().text();
      if (!tls) {
        EXPECT_EQ(d->code, 1009) << m.error().text();
      }
    }
  }
}

// A server that announces far more than it sends: under the default limit
// the read fails with 1009 at the header and the server gets that close;
// with the limit lifted, room grows only with the bytes that arrive and
// the read ends when they stop.
TEST(WebSocketClientScripted, AnnouncedLengthsNeverSizeABuffer) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
  const uint16_t port = ntohs(a.sin_port);

  for (uint64_t announced : {uint64_t{1} << 33, uint64_t{1} << 40, uint64_t{1} << 62}) {
    for (bool lifted : {false, true}) {
      std::string label = (lifted ? "lifted " : "default ") + std::to_string(announced);
      int peer_close = 0;
      std::thread server([&] {
        testing::RawSocket c(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
        std::string head = c.recv_until("\r\n\r\n");
        auto at = head.find("Sec-WebSocket-Key: ");
        std::string key = at == std::string::npos ? "" : head.substr(at + 19, head.find("\r\n", at) - at - 19);
        boost::beast::websocket::detail::sec_ws_accept_type accept;
        boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
        c.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + std::string(accept.data(), accept.size()) + "\r\n\r\n");
        c.send(testing::frame_header(2, announced, false));
        if (!lifted) {
          peer_close = c.read_close_code();
          return;
        }
        c.send(std::string(1 << 20, 'x'));
        c.shutdown_write();
        (void)c.recv_exact(size_t{1} << 30);  // until the client goes
      });
      auto ws = dial_websocket("ws://127.0.0.1:" + std::to_string(port) + "/", {.proxy_from_environment = false});
      ASSERT_TRUE(ws) << ws.error().text();
      if (lifted) (*ws)->set_read_limit(0);
      auto m = (*ws)->read();
      ws->reset();
      server.join();
      ASSERT_FALSE(m) << label;
      auto* d = m.error().find<WsCloseDetail>();
      ASSERT_NE(d, nullptr) << label;
      if (lifted) {
        EXPECT_EQ(m.error().text(), "websocket: unexpected EOF") << label;
        EXPECT_EQ(d->code, 1006) << label;
      } else {
        EXPECT_EQ(m.error().text(), "websocket: read limit exceeded") << label;
        EXPECT_EQ(d->code, 1009) << label;
        EXPECT_EQ(peer_close, 1009) << label;
      }
    }
  }
  ::close(lfd);
}

}  // namespace
}  // namespace base::http

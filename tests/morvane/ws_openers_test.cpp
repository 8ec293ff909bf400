// The backend's WebSocket openers against the fake's WebSocket paths, with
// shrunk pauses and limits. Plain ws:// keeps each dial short beside the
// pauses, also in sanitizer builds. What a test proves holds for any speed
// of the machine: elapsed times are checked only from below, and the
// pauses and limits leave a loaded machine seconds of slack.
#include <chrono>

#include <fmt/format.h>

#include "base/websocket.h"
#include "morvane/fixture.h"

namespace morvane::testing {
namespace {

using base::json::Value;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// 300 ms pauses and 4 s limits: a refusal comes long before the limit
// also on a loaded machine, so a second dial always starts. The handshake
// keeps its long time-out, so that only the test about it can run into it.
constexpr WebSocketTimings kShort{.VMPause = milliseconds(300),
                                  .UpdatesPause = milliseconds(300),
                                  .UpdatesLimit = milliseconds(4000),
                                  .Minute = milliseconds(4000)};

class Openers : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    ASSERT_TRUE(fake().configure({{"generic", true}}));
  }
  std::shared_ptr<clientImpl> opener_client(ClientOptions opts = {}, WebSocketTimings timings = kShort) {
    opts.WebSocket = timings;
    opts.BaseURL = fake().http_url();
    auto made = newClientImpl(opts);
    EXPECT_TRUE(made) << made.error().text();
    auto c = *made;
    types::SessionInfo s;
    s.ID = "stored";
    s.Expires = types::Timestamp::FromTime(std::chrono::system_clock::now() + std::chrono::hours(1));
    c->SetSession(s);
    return c;
  }
  std::string ws_url() { return "ws://" + fake().http_host(); }
  static int64_t since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  }
  // Dials refused until the deadline (limit after the start): the opener
  // gave up only past it, dialled again after the first refusal (which
  // comes long before it), paused after every dial, and started none past
  // the deadline (the pauses before the last dial fit within the limit).
  static void expectDialsUntilTheDeadline(size_t dials, int64_t elapsed, std::chrono::nanoseconds pauseNs,
                                          std::chrono::nanoseconds limitNs) {
    auto n = static_cast<int64_t>(dials);
    auto pause = std::chrono::duration_cast<milliseconds>(pauseNs).count();
    auto limit = std::chrono::duration_cast<milliseconds>(limitNs).count();
    EXPECT_GE(elapsed, limit);
    EXPECT_GE(n, 2);
    EXPECT_LE(n * pause, elapsed) << n << " dials";
    EXPECT_LE((n - 1) * pause, limit) << n << " dials";
  }
};

TEST_F(Openers, FirstAttemptThatOpensReturnsAtOnce) {
  // A pause far longer than any dial: returning within it means no pause.
  constexpr milliseconds pause(60000);
  auto c = opener_client({}, {.UpdatesPause = pause, .UpdatesLimit = 2 * pause});
  auto start = Clock::now();
  auto ws = c->NewConnToVMUpdates();
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_LT(since(start), pause.count());
  ASSERT_TRUE((*ws)->write({.data = "hello"}));
  auto echo = (*ws)->read();
  ASSERT_TRUE(echo) << echo.error().text();
  EXPECT_EQ(echo->data, "hello");
  (*ws)->abort();

  auto reqs = requests("/updates/ws/vm");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].cookie, "MV_AUTH=stored");
  EXPECT_EQ(reqs[0].header("Upgrade"), "websocket");
  EXPECT_EQ(reqs[0].header("Sec-WebSocket-Protocol"), "");
}

TEST_F(Openers, RefusedHandshakesAreRetriedUntilTheDeadline) {
  auto c = opener_client();
  ASSERT_TRUE(fake().configure({{"ws_mode", "refuse"}}));
  auto start = Clock::now();
  auto ws = c->NewConnToVMUpdates();
  auto elapsed = since(start);
  ASSERT_FALSE(ws);
  // Fourteen dials at most (at about 0, 300, ... 3900 ms) when each
  // refusal comes at once; fewer on a slow machine.
  expectDialsUntilTheDeadline(requests("/updates/ws/vm").size(), elapsed, kShort.UpdatesPause, kShort.UpdatesLimit);

  const auto& err = ws.error();
  std::string prefix = "connection error: websocket connection to " + ws_url() + "/updates/ws/vm failed: ";
  EXPECT_TRUE(err.text().starts_with(prefix)) << err.text();
  EXPECT_NE(err.text().find(", with body: &{StatusCode:403 Body:"), std::string::npos) << err.text();
  EXPECT_TRUE(err.text().ends_with("}: VM updates connection timeout")) << err.text();
  // The cause is the time-out itself; the dial's error lives on in the text only.
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->text(), "VM updates connection timeout");
  EXPECT_EQ(err.find<base::http::WsHandshakeDetail>(), nullptr);
}

TEST_F(Openers, HandshakesThatHangRunToTheirOwnTimeout) {
  // Attempts at 0 and at 3.3 s (one hang and one pause later), each 3 s
  // long: the second starts before the 6 s deadline, which leaves the
  // first 2.7 s of slack, and ends after it, at 6.3 s at the earliest.
  // A third would start past the deadline at any speed.
  constexpr milliseconds hang(3000), pause(300), limit(6000);
  auto c = opener_client({}, {.Handshake = hang, .UpdatesPause = pause, .UpdatesLimit = limit});
  ASSERT_TRUE(fake().configure({{"ws_mode", "hang"}}));
  auto start = Clock::now();
  auto ws = c->NewConnToHostUpdates("h1");
  auto elapsed = since(start);
  ASSERT_FALSE(ws);
  // Both ran their full time-out, and the pause followed the second: an
  // attempt cut at the deadline would end by 6.3 s.
  EXPECT_GE(elapsed, 2 * (hang + pause).count());
  EXPECT_EQ(requests("/updates/ws/host/h1").size(), 2u) << ws.error().text();
  EXPECT_TRUE(ws.error().text().starts_with("connection error: websocket connection to " + ws_url() +
                                            "/updates/ws/host/h1 failed: "))
      << ws.error().text();
  EXPECT_TRUE(ws.error().text().ends_with(": host updates connection timeout")) << ws.error().text();
}

TEST_F(Openers, VMChannelTimeLimitIsInMinutes) {
  // A negative limit: no attempt, the bare time-out, and no pause (far
  // longer than any dial here) either.
  constexpr milliseconds longPause(60000);
  auto start = Clock::now();
  auto none = opener_client({}, {.VMPause = longPause})->NewConnToVMC("v1", -1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "VM connection timeout");
  EXPECT_EQ(none.error().cause(), nullptr);
  EXPECT_LT(since(start), longPause.count());
  EXPECT_TRUE(requests().empty());

  // Refused twice, then open: three dials, two pauses. A long "minute"
  // keeps slow refusals on a loaded machine inside it.
  rule({{"path", "/vm/ws/v%2F1"},
        {"responses", {{{"status", 503}, {"body", "busy"}}, {{"status", 503}, {"body", "busy"}},
                       {{"status", 400}, {"websocket", "echo"}}}}});
  auto longMinute = kShort;
  longMinute.Minute = std::chrono::minutes(1);
  start = Clock::now();
  auto ws = opener_client({}, longMinute)->NewConnToVMC("v/1", 1);
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_GE(since(start), 600);
  (*ws)->abort();
  EXPECT_EQ(requests("/vm/ws/v%2F1").size(), 3u);

  // Refused every time within one "minute" (4 s here) with 300 ms pauses:
  // dials until the minute is over.
  auto c = opener_client();
  ASSERT_TRUE(fake().configure({{"ws_mode", "refuse"}}));
  start = Clock::now();
  auto refused = c->NewConnToVMC("v2", 1);
  auto elapsed = since(start);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().ends_with(": VM connection timeout")) << refused.error().text();
  expectDialsUntilTheDeadline(requests("/vm/ws/v2").size(), elapsed, kShort.VMPause, kShort.Minute);
}

TEST_F(Openers, CancellingDoesNotEndTheLoopEarly) {
  auto c = opener_client();
  auto ctx = base::Context::with_cancel(base::Context::background());
  ctx.cancel();
  auto start = Clock::now();
  auto ws = c->NewConnToVMCContext(ctx, "v1", 1);
  ASSERT_FALSE(ws);
  EXPECT_GE(since(start), std::chrono::duration_cast<milliseconds>(kShort.Minute).count());
  EXPECT_NE(ws.error().text().find("context canceled"), std::string::npos) << ws.error().text();
  EXPECT_TRUE(ws.error().text().ends_with(": VM connection timeout")) << ws.error().text();
  EXPECT_TRUE(requests("/vm/ws/v1").empty());  // a cancelled dial never reaches the backend
}

TEST_F(Openers, InternalChannelDialsOnceWithoutRenewal) {
  ASSERT_TRUE(fake().add_vm("vm-1", key()->PublicKeyPEM()));
  auto c = opener_client({.KeepAliveCredentials = std::make_shared<SessionKeepAliveCredentials>(
                              SessionKeepAliveCredentials{"vm-1", key()})});
  types::SessionInfo expired;
  expired.ID = "expired";
  expired.Expires = types::Timestamp::FromTime(std::chrono::system_clock::now() - std::chrono::hours(1));
  c->SetSession(expired);
  ASSERT_TRUE(fake().configure({{"ws_mode", "refuse"}}));
  auto ws = c->NewVMCInternal("i/1");
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().text().starts_with("websocket connection to " + ws_url() + "/vm/internal/ws/i%2F1 failed: "))
      << ws.error().text();
  auto* hs = ws.error().find<base::http::WsHandshakeDetail>();
  ASSERT_NE(hs, nullptr);
  EXPECT_EQ(hs->status, 403);
  auto reqs = requests("/vm/internal/ws/i%2F1");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].cookie, "MV_AUTH=expired");
  EXPECT_EQ(stat("vm_logins"), 0);

  // The other openers renew the same expired session before dialling.
  ASSERT_TRUE(fake().configure({{"ws_mode", "accept"}}));
  auto updates = c->NewConnToHostUpdates("h1");
  ASSERT_TRUE(updates) << updates.error().text();
  (*updates)->abort();
  EXPECT_EQ(stat("vm_logins"), 1);
  EXPECT_EQ(requests("/updates/ws/host/h1")[0].cookie, "MV_AUTH=" + c->storedSession()->ID);
}

}  // namespace
}  // namespace morvane::testing

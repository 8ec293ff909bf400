#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/api/mfa_handoff.h"
#include "launcher_fixture.h"
#include "support/wait.h"

namespace launcher {

using api::MfaWindow;

namespace {

using namespace std::chrono_literals;

// A fake sign-in window: records openings and lets the test end the process.
struct FakeWindows {
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::shared_ptr<base::Channel<int>>> exits;
  int closed = 0;
};

class MfaTest : public LauncherFixture {
 protected:
  Options launcherOptions() override {
    Options o = LauncherFixture::launcherOptions();
    o.open_mfa_window = [this](MorvaneZorurud&, const std::string& address) -> base::Result<MfaWindow> {
      std::lock_guard lock(windows.mu);
      windows.opened.push_back(address);
      auto exit = std::make_shared<base::Channel<int>>(0);
      windows.exits.push_back(exit);
      return MfaWindow{exit, [this] {
                         std::lock_guard l(windows.mu);
                         ++windows.closed;
                       }};
    };
    // Long enough that a reply sent just after the close is inside it on a
    // loaded machine.
    o.mfa_window_grace = 1500ms;
    return o;
  }

  std::future<base::http::Response> start_get(const std::string& url) {
    return std::async(std::launch::async, [this, url] { return with_key("GET", "/zorurud/mfa?url=" + url); });
  }
  void wait_opened(size_t n) {
    bool opened = test_support::waitUntil([&] {
      std::lock_guard lock(windows.mu);
      return windows.opened.size() >= n;
    });
    if (!opened) FAIL() << "window not opened";
  }
  base::http::Response post(std::string body, const char* site = nullptr) {
    auto r = base::http::make_request("POST", "/zorurud/mfa", std::move(body));
    if (site) r.headers.set("Sec-Fetch-Site", site);
    return serve(r);
  }

  FakeWindows windows;
};

TEST_F(MfaTest, ReplyIsPassedOnUnchanged) {
  auto get = start_get("https%3A%2F%2Fsso.example%2Fmfa");
  wait_opened(1);
  auto p = post(R"({"token":"abc"})");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, "MFA setup complete.");
  auto g = get.get();
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, R"({"token":"abc"})");
  EXPECT_EQ(g.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(windows.opened[0], "https://sso.example/mfa");
  EXPECT_EQ(windows.closed, 1);
  // The attempt is gone: a second reply has nobody waiting.
  EXPECT_EQ(post("{}").status, 409);
}

TEST_F(MfaTest, NewerSignInReplacesThePendingOne) {
  auto first = start_get("https://a.example/");
  wait_opened(1);
  auto second = start_get("https://b.example/");
  auto f = first.get();
  EXPECT_EQ(f.status, 409);
  EXPECT_EQ(f.body, "a newer multi-factor sign-in replaced this one\n");
  wait_opened(2);
  EXPECT_EQ(post("1").status, 200);
  EXPECT_EQ(second.get().body, "1");
}

TEST_F(MfaTest, ClosedWindowGivesGoneAfterGrace) {
  auto get = start_get("https://a.example/");
  wait_opened(1);
  windows.exits[0]->close();
  auto g = get.get();
  EXPECT_EQ(g.status, 410);
  EXPECT_EQ(g.body, "the multi-factor sign-in window was closed before the sign-in finished\n");
}

TEST_F(MfaTest, ReplyWithinGraceStillWins) {
  auto get = start_get("https://a.example/");
  wait_opened(1);
  windows.exits[0]->close();
  std::this_thread::sleep_for(50ms);  // late on purpose: after the window ended
  EXPECT_EQ(post("late").status, 200);
  EXPECT_EQ(get.get().status, 200);
}

TEST_F(MfaTest, RefusedRequests) {
  struct Case {
    const char* url;
    int want;
  } gets[] = {{"javascript:alert(1)", 400}, {"file:///etc/passwd", 400}, {"http://", 400}};
  for (const auto& c : gets) {
    auto g = with_key("GET", std::string("/zorurud/mfa?url=") + base::http::query_escape(c.url));
    EXPECT_EQ(g.status, c.want) << c.url;
    EXPECT_EQ(g.body, "invalid MFA URL: only http and https addresses can be opened\n");
  }
  EXPECT_TRUE(windows.opened.empty());

  EXPECT_EQ(post("{}", "cross-site").status, 403);
  auto other_origin = base::http::make_request("POST", "/zorurud/mfa", "{}");
  other_origin.headers.set("Origin", "https://evil.example");
  EXPECT_EQ(serve(other_origin).status, 403);
  EXPECT_EQ(post("{}").status, 409);
}

TEST_F(MfaTest, BodyLimitIsOneMebibyte) {
  auto get = start_get("https://a.example/");
  wait_opened(1);
  // One byte more is a failed read: 500 with the read's error as it is.
  auto past = post(std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(past.status, 500);
  EXPECT_EQ(past.body, "http: request body too large");
  EXPECT_EQ(post(std::string(1 << 20, 'x')).status, 200);
  EXPECT_EQ(get.get().body.size(), size_t{1} << 20);
}

}  // namespace
}  // namespace launcher

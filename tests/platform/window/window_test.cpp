/*
 * Checks the window layer from its plain helpers up to whole shell runs. Table-driven tests feed
 * bindings, origins and placement one input per row and compare the exact result. The
 * single-instance tests play both the holder and the later copy inside one process, with a private
 * temporary folder as their meeting point. The shell tests call Run on a second thread, wait for
 * the start, drive the shell from the test thread, then close it and join before the captured
 * locals go away.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/window/inprocess_shell.h"
#include "platform/window/bindings.h"
#include "platform/window/origins.h"
#include "platform/window/placement.h"
#include "platform/window/single_instance.h"

namespace platform::window {
namespace {

using base::json::Value;

// The process id keeps test processes that run side by side apart, and the counter separates
// several folders within one process. Mode 0700 matters because InstanceLock::Acquire refuses a
// folder that others can write. Declare it before any lock or shell that uses the folder, so that
// it is destroyed after them.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("zorurud-window-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
    ::chmod(path_.c_str(), 0700);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string str() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(BindingsTest, DecodesArgumentsAndReportsBadOnes) {
  Bindings b;
  // The lambda's parameter types decide how each JSON argument is converted. For ["a", 3, true]
  // the body joins "a", ":" and "3" and adds "!" for the flag, giving a:3!.
  b.bind("Join", [](std::string a, int64_t n, bool flag) { return a + ":" + std::to_string(n) + (flag ? "!" : ""); });
  // A bytes parameter arrives as base64 text. Without its padding the text has seven characters,
  // so decoding fails at offset 4, where the incomplete last group starts. An error returned by
  // the method itself comes through unchanged, whereas argument errors gain the method name and a
  // position counted from 1.
  b.bind("Size", [](base::Bytes content) -> base::Result<int64_t> {
    if (content.empty()) return base::fail("empty content");
    return static_cast<int64_t>(content.size());
  });
  b.bind("Nothing", [] {});

  struct Case {
    const char* name;
    const char* method;
    const char* args;
    const char* result;  // JSON, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"typed call", "Join", R"(["a", 3, true])", R"("a:3!")", true},
      {"whole float is an integer", "Join", R"(["a", 3.0, false])", R"("a:3")", true},
      {"too few", "Join", R"(["a"])", "Join: expected 3 arguments, got 1", false},
      {"wrong type", "Join", R"(["a", "3", true])", "Join: argument 2: expected an integer, got string", false},
      {"fraction", "Join", R"(["a", 3.5, true])", "Join: argument 2: expected an integer, got number", false},
      {"bytes", "Size", R"(["aGVsbG8="])", "5", true},
      {"bad base64", "Size", R"(["aGVsbG8"])", "Size: argument 1: illegal base64 data at input byte 4", false},
      {"method error", "Size", R"([""])", "empty content", false},
      {"void gives null", "Nothing", "[]", "null", true},
      {"unknown", "Missing", "[]", "no bound method named Missing", false},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so the args of every row must be valid JSON,
    // even in rows that expect an error.
    auto r = b.call(c.method, *base::json::parse(c.args));
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      // Comparing the written JSON checks type as well as value: a string result keeps its quotes,
      // and a void method must give null.
      EXPECT_EQ(base::json::write(*r), c.result) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.result) << c.name;
    }
  }
}

TEST(OriginsTest, OnlyTheWindowsOwnOriginsAreTrusted) {
  // One loopback port is added to the trusted list. The rows then show that the match covers the
  // whole origin: port 8082 fails on the port, and localhost:8081 fails on the host although it
  // commonly names the same machine.
  const std::vector<std::string> extra = {LoopbackOrigin(8081)};
  struct Case {
    const char* url;
    const char* origin;
    bool trusted;
  };
  const Case cases[] = {
      {"zorurud://app/", "zorurud://app", true},
      {"zorurud://APP/zorurud/index.html?x=1#y", "zorurud://app", true},
      {"zorurud://other/", "zorurud://other", false},
      {"http://127.0.0.1:8081/?secret=x", "http://127.0.0.1:8081", true},
      {"http://127.0.0.1:8082/", "http://127.0.0.1:8082", false},
      {"http://localhost:8081/", "http://localhost:8081", false},
      {"https://sign-in.example/mfa", "https://sign-in.example", false},
      {"http://example.com:80/", "http://example.com", false},
      {"about:blank", "", false},
      {"data:text/html,hi", "", false},
      {"file:///etc/passwd", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    // The origin is checked apart from trust, so a row also pins the normal form: host in lower
    // case, default port 80 dropped, path and query removed. Addresses such as about:blank give an
    // empty origin, which is not trusted.
    EXPECT_EQ(OriginOf(c.url), c.origin) << c.url;
    EXPECT_EQ(IsTrustedOrigin(c.url, extra), c.trusted) << c.url;
  }
}

TEST(PlacementTest, FitsTheSizeAndPositionToTheScreen) {
  using S = std::optional<std::pair<int, int>>;
  using C = std::optional<std::pair<int, int>>;
  // The given field tells whether the caller asked for x and y at all. The expected centre is
  // filled in even when the position can be used, and is empty when the screen size is unknown or
  // has a zero side.
  struct Case {
    const char* name;
    S screen;
    int x, y, w, h;
    bool given;
    Placement want;
  };
  // Each known side is limited to the screen less 40: 1280 by 800 allows 1240 by 760, centred at
  // (1280 - 1240) / 2 = 20. A position counts only if the whole window fits, so x 900 plus width
  // 520 makes 1420 and fails on 1280. Halves round down: (1366 - 1041) / 2 gives 162. A zero side
  // leaves its own dimension unlimited while the other is still lowered, as 1600 to 1240 shows.
  const Case cases[] = {
      {"fits", S({1920, 1080}), 100, 50, 800, 600, true, {800, 600, true, C({560, 240})}},
      {"position not given", S({1920, 1080}), 100, 50, 800, 600, false, {800, 600, false, C({560, 240})}},
      {"partly off screen keeps size, centres", S({1280, 800}), 900, 100, 520, 456, true,
       {520, 456, false, C({380, 172})}},
      {"larger than screen is lowered", S({1280, 800}), 0, 0, 2000, 1000, true, {1240, 760, true, C({20, 20})}},
      {"negative position", S({1280, 800}), -5, 10, 520, 456, true, {520, 456, false, C({380, 172})}},
      {"odd space splits down", S({1366, 768}), 0, 0, 1041, 912, false, {1041, 728, false, C({162, 20})}},
      {"unknown screen never fits", std::nullopt, 0, 0, 520, 456, true, {520, 456, false, std::nullopt}},
      {"zero width screen", S({0, 800}), 0, 0, 520, 456, true, {520, 456, false, std::nullopt}},
      {"zero height screen", S({1280, 0}), 0, 0, 1600, 456, false, {1240, 456, false, std::nullopt}},
  };
  for (const auto& c : cases) {
    Placement p = FitToScreen(c.screen, c.x, c.y, c.w, c.h, c.given);
    EXPECT_EQ(p.width, c.want.width) << c.name;
    EXPECT_EQ(p.height, c.want.height) << c.name;
    EXPECT_EQ(p.at_position, c.want.at_position) << c.name;
    EXPECT_EQ(p.centre, c.want.centre) << c.name;
  }
}

TEST(SingleInstanceTest, LaterCopyHandsItsLaunchToTheHolder) {
  TempDir dir;
  // The promise carries the launch out of the handler whichever thread runs it. It can be set
  // once, so a repeated delivery would throw.
  std::promise<SecondInstanceData> got;
  auto first = InstanceLock::Acquire(dir.str(), "MorvaneZorurud", {}, [&](const SecondInstanceData& d) {
    got.set_value(d);
  });
  ASSERT_TRUE(first) << first.error().text();
  // A successful result has two forms: a lock, when this copy is the holder, or handed_over with
  // no lock, when another copy already was. Callers must look at both, not just at success.
  ASSERT_TRUE(first->lock);
  EXPECT_FALSE(first->handed_over);

  SecondInstanceData mine{{"-x", "two words", "\"quoted\""}, "/some/where"};
  auto second = InstanceLock::Acquire(dir.str(), "MorvaneZorurud", mine, nullptr);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->handed_over);
  EXPECT_FALSE(second->lock);
  auto future = got.get_future();
  // The bounded wait turns a lost launch into a test failure instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto data = future.get();
  EXPECT_EQ(data.args, mine.args);
  EXPECT_EQ(data.working_directory, "/some/where");

  // Once the holder is gone, the next launch takes the lock itself.
  first->lock.reset();
  auto third = InstanceLock::Acquire(dir.str(), "MorvaneZorurud", mine, nullptr);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_TRUE(third->lock);
}

TEST(SingleInstanceTest, RefusesAFolderOthersCanWrite) {
  TempDir dir;
  ::chmod(dir.str().c_str(), 0777);
  // The refusal is an error, distinct from a hand-over, so a caller cannot mistake a bad folder
  // for a running copy.
  auto r = InstanceLock::Acquire(dir.str(), "id", {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "lock folder " + dir.str() + " is writable by other users");
}

TEST(SingleInstanceTest, LaunchWireForm) {
  SecondInstanceData d{{"a", "b c"}, "/w"};
  auto back = DecodeLaunch(EncodeLaunch(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, d.args);
  EXPECT_EQ(back->working_directory, "/w");
  // A number among the args is rejected, not turned into text, so what is decoded is what the
  // sender encoded.
  EXPECT_EQ(DecodeLaunch(R"({"args":[1]})").error().text(), "launch args must be strings");
  EXPECT_FALSE(DecodeLaunch("not json"));
}

TEST(InProcessShellTest, RunsHooksInOrderAndGuardsTheBoundMethods) {
  InProcessShell shell;
  std::vector<std::string> hooks;
  std::mutex mu;
  auto note = [&](std::string h) {
    std::lock_guard l(mu);
    hooks.push_back(std::move(h));
  };
  // The hook returns true to refuse. The first ask makes the count 1 and is refused, so
  // request_close gives false; the second makes it 2 and lets Quit go through. That is why
  // beforeclose appears twice in the expected order.
  int close_asks = 0;
  Options o;
  o.width = 520;
  o.height = 456;
  o.bindings.bind("Ping", [] { return std::string("pong"); });
  o.on_startup = [&](ContextPtr) { note("startup"); };
  o.on_dom_ready = [&](ContextPtr) { note("domready"); };
  o.on_before_close = [&](ContextPtr) {
    note("beforeclose");
    return ++close_asks == 1;  // refuse the first close only
  };
  o.on_shutdown = [&](ContextPtr) { note("shutdown"); };
  // Run holds its thread until the window closes, so it needs one of its own. The options are
  // moved in, and the hooks refer to locals of this test, which must therefore outlive the join.
  std::thread runner([&] { ASSERT_TRUE(shell.Run(std::move(o))); });
  ASSERT_TRUE(shell.wait_started());

  EXPECT_EQ(shell.context()->GetSize(), std::make_pair(520, 456));
  EXPECT_EQ(*shell.call("Ping", Value::array()), "pong");
  // The third argument is the address of the calling page. The same method that just answered is
  // refused for a foreign origin, so the guard depends on the caller, not on the method.
  auto foreign = shell.call("Ping", Value::array(), "https://elsewhere.example/");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "bound methods are not available to this page");

  EXPECT_FALSE(shell.request_close());
  shell.context()->Quit();  // closes through the same hook
  shell.wait_finished();
  runner.join();
  EXPECT_EQ(hooks, (std::vector<std::string>{"startup", "domready", "beforeclose", "beforeclose", "shutdown"}));
}

TEST(InProcessShellTest, SecondLaunchReachesTheFirstWindowsHook) {
  TempDir dir;
  std::promise<SecondInstanceData> got;
  InProcessShell first;
  Options o;
  o.single_instance = SingleInstanceLock{"MorvaneZorurud", [&](const SecondInstanceData& d) { got.set_value(d); },
                                         dir.str()};
  // The copy must be taken before o is moved into the first shell. It shares the lock id and
  // folder, which is what makes the two shells meet.
  Options o2 = o;
  std::thread runner([&] { ASSERT_TRUE(first.Run(std::move(o))); });
  ASSERT_TRUE(first.wait_started());

  InProcessShell second;
  bool handed_over = false;
  bool startup_ran = false;
  o2.on_startup = [&](ContextPtr) { startup_ran = true; };
  // This call can run on the test thread because a hand-over returns without opening a window. It
  // still reports success, so handed_over is what tells the two outcomes apart.
  ASSERT_TRUE(second.Run(std::move(o2), &handed_over));
  EXPECT_TRUE(handed_over);
  EXPECT_FALSE(startup_ran);
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Both shells live in this process, so the launch that arrives must equal the process's own.
  EXPECT_EQ(future.get().args, CurrentLaunch().args);

  first.request_close();
  runner.join();
}

}  // namespace
}  // namespace platform::window

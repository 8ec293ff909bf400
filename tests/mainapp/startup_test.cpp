// The command line, the single-instance probe, the failure text and the
// sign-in window's page.
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/http_client.h"
#include "base/text.h"
#include "fakes/window/inprocess_shell.h"
#include "mainapp/flags.h"
#include "mainapp/mfa_app.h"
#include "mainapp/startup.h"

namespace mainapp {
namespace {

TEST(FlagsTest, ParsesTheFlags) {
  struct Case {
    std::vector<std::string> args;
    FlagParse::Outcome outcome;
    std::string error;
    // Compared only for kRun. The unnamed initializers below fill mfa, url, x, y, w and h in that
    // order, so {false, "", 10, -5, 300, 16} means x 10, y -5, w 300 and h 16.
    Flags want;
  };
  // One or two dashes are alike, three are an error. A value follows the first equals sign or is
  // the next argument, even one that starts with a dash: -url -odd gives "-odd". A boolean takes a
  // value only after an equals sign. Parsing ends at "--" or at the first argument that is no
  // flag, so "later" hides the -mfa behind it. Numbers may be hexadecimal, 0x10 being 16, and
  // 99999999999 fails because it does not fit. Since -h is the height, help is asked for with
  // -help.
  const Case cases[] = {
      {{}, FlagParse::kRun, "", {}},
      {{"-mfa"}, FlagParse::kRun, "", {true}},
      {{"--mfa", "-url=https://a.example/?x=1&y=2"}, FlagParse::kRun, "", {true, "https://a.example/?x=1&y=2"}},
      {{"-mfa=false", "-url", "-odd"}, FlagParse::kRun, "", {false, "-odd"}},
      {{"-x=10", "-y", "-5", "--w=300", "-h", "0x10"}, FlagParse::kRun, "", {false, "", 10, -5, 300, 16}},
      {{"later", "-mfa"}, FlagParse::kRun, "", {}},
      {{"--", "-mfa"}, FlagParse::kRun, "", {}},
      {{"-h"}, FlagParse::kError, "flag needs an argument: -h", {}},
      {{"-help"}, FlagParse::kHelp, "", {}},
      {{"-foo"}, FlagParse::kError, "flag provided but not defined: -foo", {}},
      {{"-x=abc"}, FlagParse::kError, R"(invalid value "abc" for flag -x: parse error)", {}},
      {{"-w=99999999999"}, FlagParse::kError, R"(invalid value "99999999999" for flag -w: parse error)", {}},
      {{"-mfa=maybe"}, FlagParse::kError, R"(invalid boolean value "maybe" for -mfa: parse error)", {}},
      {{"---x=1"}, FlagParse::kError, "bad flag syntax: ---x=1", {}},
      {{"-rizozaZoza", "-userID", "bob smith", "-socketDir=/tmp/s"}, FlagParse::kRun, "",
       {.rizozaZoza = true, .userID = "bob smith", .socketDir = "/tmp/s"}},
  };
  for (const auto& c : cases) {
    std::string name = base::join(c.args, " ");
    auto p = parseFlags(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << name;
    EXPECT_EQ(p.error, c.error) << name;
    if (c.outcome != FlagParse::kRun) continue;
    EXPECT_EQ(p.flags.mfa, c.want.mfa) << name;
    EXPECT_EQ(p.flags.url, c.want.url) << name;
    EXPECT_EQ(std::make_tuple(p.flags.rizozaZoza, p.flags.userID, p.flags.socketDir),
              std::make_tuple(c.want.rizozaZoza, c.want.userID, c.want.socketDir))
        << name;
    EXPECT_EQ(std::make_tuple(p.flags.x, p.flags.y, p.flags.w, p.flags.h),
              std::make_tuple(c.want.x, c.want.y, c.want.w, c.want.h))
        << name;
  }
  // The flags come in alphabetical order, not in that of the struct. A boolean is listed without a
  // type.
  EXPECT_EQ(usageText("zr"),
            "Usage of zr:\n  -h int\n    \tHeight of the window\n  -mfa\n    \tRun the MFA app\n"
            "  -rizozaZoza\n    \tRun as the per-user file-system process\n"
            "  -socketDir string\n    \tFolder of the per-user file-system socket\n"
            "  -url string\n    \tURL to run the MFA app on\n"
            "  -userID string\n    \tAccount of the per-user file-system process\n  -w int\n    \tWidth of the window\n"
            "  -x int\n    \tX position of the window\n  -y int\n    \tY position of the window\n");
}

TEST(StartupTest, FailureMessage) {
  // The message is made of the error, the advice and the log's path, with a blank line between
  // parts. An empty part disappears together with its separator, so without advice the details
  // follow the error directly.
  base::Error err("could not find a free port from 8080 to 8090");
  EXPECT_EQ(startupFailureMessage("", err, ""), err.text());
  EXPECT_EQ(startupFailureMessage("/c/launcher.log", err, "Close it."),
            err.text() + "\n\nClose it.\n\nDetails: /c/launcher.log");
  EXPECT_EQ(startupFailureMessage("/c/launcher.log", err, ""), err.text() + "\n\nDetails: /c/launcher.log");
}

// A scripted copy of the launcher on a loopback port.
class FakeLauncher {
 public:
  // show_statuses are the answers to successive show requests. The last one stays in place and
  // repeats: {503, 503, 200} answers 503 twice and then 200 from there on, while {503} answers 503
  // for as long as it is asked.
  FakeLauncher(std::string info, std::vector<int> show_statuses)
      : info_(std::move(info)), show_(std::move(show_statuses)) {
    auto l = base::http::Listener::listen("127.0.0.1", 0);
    EXPECT_TRUE(l) << l.error().text();
    listener_ = std::move(*l);
    server_ = std::make_unique<base::http::Server>([this](base::http::ResponseWriter& w, base::http::Request& r) {
      // Guards seen_ and show_, which the handler changes while the test may be calling seen().
      std::lock_guard lock(mu_);
      // Recorded before the reply is written, so a client that has its answer finds its request in
      // seen().
      seen_.push_back(r.method + " " + r.target);
      if (r.target == "/zorurud/info") {
        (void)w.write(info_);
        return;
      }
      int status = show_.empty() ? 503 : show_.front();
      if (show_.size() > 1) show_.erase(show_.begin());
      w.write_header(status);
    });
    thread_ = std::thread([this] { (void)server_->serve(*listener_); });
  }
  // The server is closed first so that serve() returns and the join can finish. Both must happen
  // before the members go, because the thread uses server_ and listener_.
  ~FakeLauncher() {
    server_->close();
    thread_.join();
  }
  int port() const { return listener_->port(); }
  // Gives a copy made under the lock, so the caller can look at it while the server goes on.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string info_;
  std::vector<int> show_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  // Declared before server_ and thread_, and therefore destroyed after them.
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
};

TEST(ProbeTest, AsksARunningCopyToShowItself) {
  struct Case {
    const char* name;
    const char* info;
    std::vector<int> show;
    bool found;
    size_t shows;
  };
  // Only a JSON reply with a version counts as a running copy; without one no show request is
  // sent. A 503 is tried again and a 404 is final. The 21 requests of the third case fit one at
  // the start and 20 more at steps of 250 ms, which make up the 5 s.
  const Case cases[] = {
      {"shows at once", R"({"version":"4.1.5"})", {200}, true, 1},
      {"window still being created", R"({"version":"4.1.5"})", {503, 503, 200}, true, 3},
      {"never ready within 5 s", R"({"version":"4.1.5"})", {503}, false, 21},
      {"another program", "<html>hello</html>", {200}, false, 0},
      {"no version", R"({"name":"x"})", {200}, false, 0},
      {"refuses", R"({"version":"4.1.5"})", {404}, false, 1},
  };
  base::http::ClientOptions o;
  // This is real time, unlike the probe's clock below, and is long enough for a slow machine to
  // deliver the scripted answers.
  o.timeout = std::chrono::seconds(30);
  o.proxy_from_environment = false;
  base::http::Client client(o);
  for (const auto& c : cases) {
    FakeLauncher copy(c.info, c.show);
    auto t = std::chrono::steady_clock::now();
    ProbeOptions p;
    // A range of one port keeps the probe away from whatever else runs on the machine.
    p.first_port = p.last_port = copy.port();
    // now and sleep share t: a sleep moves the clock on without waiting, so the case that runs out
    // its 5 s takes hardly any time.
    p.now = [&] { return t; };
    p.sleep = [&](std::chrono::milliseconds d) { t += d; };
    EXPECT_EQ(askRunningInstanceToShow(client, p), c.found) << c.name;
    auto seen = copy.seen();
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.front(), "GET /zorurud/info") << c.name;
    // One is taken off for the info request, which comes first.
    EXPECT_EQ(seen.size() - 1, c.shows) << c.name;
    if (seen.size() > 1) {
      EXPECT_EQ(seen.back(), "POST /zorurud/show") << c.name;
    }
  }

  // Nothing listening: the next port, and in the end no copy.
  int closed_port;
  {
    // The copy lives for this block alone. Its destructor stops the server, and the number is kept
    // as a port where nothing listens any more.
    FakeLauncher gone(R"({"version":"4.1.5"})", {200});
    closed_port = gone.port();
  }
  ProbeOptions p;
  p.first_port = p.last_port = closed_port;
  EXPECT_FALSE(askRunningInstanceToShow(client, p));
}

TEST(MfaWindowTest, PageCarriesTheAddressAsAnEscapedString) {
  std::string page = mfaPage("https://sign-in.example/a?b=1&c=</script><script>alert(1)</script>\u2028\u2029\"'");
  EXPECT_NE(page.find("window.origin = undefined;\nwindow.location = "
                      R"("https://sign-in.example/a?b=1\u0026c=\u003c/script\u003e\u003cscript\u003ealert(1))"
                      R"(\u003c/script\u003e\u2028\u2029\"'";)"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("</script>"), page.rfind("</script>"));  // only the page's own
  EXPECT_NE(page.find("<title>Morvane Multi-Factor Authentication</title>"), std::string::npos);
  EXPECT_NE(page.find("Opening the sign-in page\u2026"), std::string::npos);
}

TEST(MfaWindowTest, HandlerServesOnlyHttpAddresses) {
  struct Case {
    const char* address;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {"https://sign-in.example/mfa", 200, "text/html; charset=utf-8"},
      {"javascript:alert(1)", 400, "text/plain; charset=utf-8"},
      {"file:///etc/passwd", 400, "text/plain; charset=utf-8"},
      {"https://", 400, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // The path of the request has no bearing on the answer; the handler goes by the address it was
    // built with.
    auto req = base::http::make_request("GET", "/anything");
    auto resp = base::http::serve_in_process(MFAHandler(c.address), req);
    EXPECT_EQ(resp.status, c.status) << c.address;
    EXPECT_EQ(resp.headers.get("Content-Type"), c.type) << c.address;
    if (c.status == 400) {
      EXPECT_EQ(resp.body,
                "Morvane Zorurud cannot open this multi-factor authentication address: only http and https addresses "
                "are allowed.\n");
    }
  }
}

TEST(MfaWindowTest, WindowSitsOnTopAtItsPlace) {
  auto o = mfaOptions("https://sign-in.example/", 150, 250, 420, 356);
  EXPECT_EQ(o.title, "Morvane Multi-Factor Authentication");
  EXPECT_EQ(std::make_pair(o.width, o.height), std::make_pair(420, 356));
  EXPECT_TRUE(o.always_on_top);
  EXPECT_TRUE(o.resizable);
  EXPECT_FALSE(o.frameless || o.fullscreen || o.start_hidden);
  EXPECT_EQ(std::make_tuple(o.background.r, o.background.g, o.background.b, o.background.a),
            std::make_tuple(255, 255, 255, 255));
  EXPECT_FALSE(o.single_instance);
  EXPECT_TRUE(o.bindings.empty());
  // This context records the calls made on it. The position reaches the window through on_startup,
  // and it is set before the size.
  auto ctx = std::make_shared<platform::window::InProcessContext>();
  o.on_startup(ctx);
  EXPECT_EQ(ctx->calls(), (std::vector<std::string>{"SetPosition 150,250", "SetSize 420x356"}));
}

}  // namespace
}  // namespace mainapp

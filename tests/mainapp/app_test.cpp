/*
 * Drives the App's window hooks and page-bound methods inside one process, with a recording
 * handler in place of the routes and an in-process context in place of the real window. A call
 * such as Http goes through the shim to the handler, and the test then compares both the reply and
 * what the recorder saw. The fixtures build a launcher first, then the App over it, then call
 * Startup, because the window methods need the context that Startup hands over. The quitting flag
 * is shared by the whole process, so tests that touch it put it back to false.
 */
#include "mainapp/app.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/websocket.h"
#include "fakes/window/inprocess_shell.h"
#include "launcher/app/app_server.h"
#include "launcher/mo_launcher.h"
#include "mainapp/main_fixture.h"
#include "mainapp/startup.h"
#include "vmserver/wails_server.h"

namespace mainapp {
namespace {

using base::json::Value;
using platform::window::InProcessContext;
using platform::window::InProcessShell;
using testing::LogCapture;
using testing::Recorder;

// ---- The HTTP shim ----

TEST(ShimTest, BuildsRequestsAndBuffersReplies) {
  Recorder rec;
  // Paths other than the two special ones only get the body "ok", so their status is the implicit
  // 200.
  App app(rec.handler([](base::http::ResponseWriter& w, base::http::Request& r) {
            if (r.path == "/two-statuses") {
              w.write_header(201);
              w.write_header(500);
            }
            if (r.path == "/headers") {
              w.headers().add("x-thing", "a");
              w.headers().add("X-Thing", "b");
              w.headers().set("content-type", "text/plain");
            }
            (void)w.write("ok");
          }),
          nullptr, {});

  auto plain = app.Http("GET", "/zorurud/apps");
  EXPECT_EQ(plain.Status, 200);
  EXPECT_EQ(plain.Body, "ok");
  auto withBody = app.HttpWBody("POST", "/zorurud/running", R"({"a":1})");
  // In the URL-safe alphabet A, P, _ and - stand for 0, 15, 63 and 62. Their 24 bits regroup into
  // the three bytes 00, ff and fe, which cover a leading zero and values that are not valid UTF-8.
  auto binary = app.HttpBinary("POST", "/zorurud/apps", "AP_-");  // bytes 00 ff fe
  auto seen = rec.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /zorurud/apps");
  // A request without a body carries no content type. The two body variants each set their own, so
  // a handler can tell JSON from raw bytes.
  EXPECT_EQ(seen[0].content_type, "");
  EXPECT_EQ(seen[1].content_type, "application/json");
  EXPECT_EQ(seen[1].body, R"({"a":1})");
  EXPECT_EQ(seen[2].content_type, "application/octet-stream");
  // The explicit length is needed because the first byte is zero; a plain C string would end there
  // and compare as empty.
  EXPECT_EQ(seen[2].body, std::string("\x00\xff\xfe", 3));

  // The first status a handler writes is the one that counts: 201 stays although the handler
  // writes 500 right after it.
  EXPECT_EQ(app.Http("POST", "/two-statuses").Status, 201);
  auto headers = app.Http("GET", "/headers");
  // Header names are brought to one canonical spelling, so "x-thing" and "X-Thing" gather under a
  // single key with their values in the order they were added.
  EXPECT_EQ(base::json::write(toJSON(headers)),
            R"({"body":"ok","status":200,"Header":{"Content-Type":["text/plain"],"X-Thing":["a","b"]}})");
  // An absolute address still stays in the process.
  app.Http("GET", "http://example.com/zorurud/os?x=1");
  EXPECT_EQ(rec.targets().back(), "GET /zorurud/os?x=1");
}

// The page gets what the handler wrote: no sniffed type, headers as they
// stand at the end, bodies whatever the method or status.
TEST(ShimTest, RepliesAreWhatTheHandlerWrote) {
  Recorder rec;
  // Branches that do not return fall through to the final write, so "/late-header" and
  // "/no-content" still get the body "x" after their status.
  App app(rec.handler([](base::http::ResponseWriter& w, base::http::Request& r) {
            if (r.path == "/late-header") {
              w.write_header(202);
              w.headers().set("X-Late", "1");
            } else if (r.path == "/no-content") {
              w.write_header(204);
            } else if (r.path == "/flushed") {
              (void)w.flush();
              // The flush before this line does not fix the status at 200: the page still sees
              // 404, since the reply is handed over only once the handler is done.
              w.write_header(404);
              return;
            } else if (r.path == "/upgrade") {
              // Taking over the connection fails here because there is no socket behind the shim.
              // The handler writes the error text as the body, and the status stays 200 as none
              // was set.
              auto ws = w.upgrade_websocket(r);
              (void)w.write(ws ? "upgraded" : ws.error().text());
              return;
            }
            (void)w.write("x");
          }),
          nullptr, {});
  struct Case {
    std::string method, path, want;
  } cases[] = {
      {"GET", "/html", R"({"body":"x","status":200,"Header":{}})"},
      {"HEAD", "/html", R"({"body":"x","status":200,"Header":{}})"},
      {"GET", "/late-header", R"({"body":"x","status":202,"Header":{"X-Late":["1"]}})"},
      {"GET", "/no-content", R"({"body":"x","status":204,"Header":{}})"},
      {"GET", "/flushed", R"({"body":"","status":404,"Header":{}})"},
      {"GET", "/upgrade",
       R"({"body":"the window's HTTP shim cannot take over a connection","status":200,"Header":{}})"},
  };
  // HEAD and 204 keep their bodies in these replies, which a real HTTP connection would drop.
  for (const auto& c : cases)
    EXPECT_EQ(base::json::write(toJSON(app.Http(c.method, c.path))), c.want) << c.method << " " << c.path;
}

// A request that cannot be built is answered with status 500 and a text saying why, and the
// handler is not called.
TEST(ShimTest, RefusesBadRequestsWithoutRunningThem) {
  Recorder rec;
  App app(rec.handler(), nullptr, {});
  struct Case {
    const char* name;
    HTTPReply reply;
    const char* body;
  };
  // The calls run while this table is being filled, so every reply is already there when the loop
  // starts. In "a+b/" the plus at index 1 is outside the URL-safe alphabet. "AP8" has legal
  // characters but lacks its padding, and the error names byte 0, where the incomplete group of
  // four starts.
  const Case cases[] = {
      {"bad escape", app.Http("GET", "/zorurud/%zz"), R"(Request error: parse "/zorurud/%zz": invalid URL escape "%zz")"},
      {"control character", app.Http("GET", "/a\nb"),
       "Request error: parse \"/a\\nb\": net/url: invalid control character in URL"},
      {"bad method", app.Http("GE T", "/zorurud/apps"), R"(Request error: net/http: invalid method "GE T")"},
      {"not base64", app.HttpBinary("POST", "/zorurud/apps", "a+b/"),
       "Request body not base64 encoded: illegal base64 data at input byte 1"},
      {"missing padding", app.HttpBinary("POST", "/zorurud/apps", "AP8"),
       "Request body not base64 encoded: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.Status, 500) << c.name;
    EXPECT_EQ(c.reply.Body, c.body) << c.name;
    // A refused request has null for its headers, while a handler that set none gives an empty
    // object, so the two stay distinguishable in the JSON.
    EXPECT_EQ(base::json::write(toJSON(c.reply)["Header"]), "null") << c.name;
  }
  EXPECT_TRUE(rec.seen().empty());
}

TEST(ShimTest, LogsWithoutTheKey) {
  LogCapture log;
  Recorder rec;
  App app(rec.handler(), nullptr, {});
  // The value of "secret" must not reach the log. It is replaced by "[redacted]", whose brackets
  // come out as %5B and %5D because the query is encoded again, while x=1 passes unchanged.
  app.Http("GET", "/?secret=abc&x=1");
  EXPECT_TRUE(log.contains("Shim: GET /?secret=%5Bredacted%5D&x=1 -> 200 (0 bytes)")) << ::testing::PrintToString(log.lines());
}

TEST(ShimTest, URLSafeBase64) {
  // "aGk-" gives the bytes of "hi>" and "_w==" gives the single byte ff, so both characters that
  // differ from standard base64 are exercised.
  EXPECT_EQ(*decodeURLBase64("aGk-_w=="), (base::Bytes{'h', 'i', '>', 0xff}));
  EXPECT_TRUE(decodeURLBase64("")->empty());
  // The standard alphabet's plus is rejected, and the error carries its zero-based position, 3.
  EXPECT_EQ(decodeURLBase64("aGk+").error().text(), "illegal base64 data at input byte 3");
}

// ---- Hooks and bound methods over a launcher object ----

class AppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::TestHome(); }

  void SetUp() override {
    z = testing::FreshLauncher();
    ASSERT_TRUE(z);
    z->UsePort(8080);
    // Startup must not install the real signal watcher in these tests, as it would act on the
    // whole test process. SignalTest calls that watcher directly.
    services.watchSignals = [](ContextPtr) {};
    // Stands in for the desktop's file opener. It reads the file during the call, so a test can
    // check the content later even if the file has gone by then. It looks up open_result on each
    // call, so a test can switch to failure after the App is built.
    services.openFile = [this](const std::string& path) -> base::Status {
      std::ifstream in(path);
      opened_file = path;
      opened_content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      return open_result;
    };
    services.rdpLifetime = std::chrono::hours(1);  // the App's end deletes the file
    quitting = false;
  }
  void TearDown() override {
    // The App holds a plain pointer to the launcher, so it has to end first. The launcher is null
    // when SetUp failed, hence the check below.
    app.reset();
    if (z) z->Cache().close();
    quitting = false;
  }

  // Services are handed over here, so a test that replaces one, such as getAuthTokenURL, sets it
  // before calling make.
  App& make() {
    app = std::make_unique<App>(rec.handler(), z.get(), services);
    return *app;
  }
  // Needs make first. The 1920 by 1080 screen is set before Startup because the centred positions
  // in the tests are computed from it.
  std::shared_ptr<InProcessContext> start() {
    auto ctx = std::make_shared<InProcessContext>();
    ctx->set_screens(std::vector<platform::window::Screen>{{true, 1920, 1080}});
    app->Startup(ctx);
    return ctx;
  }

  Recorder rec;
  AppServices services;
  std::unique_ptr<launcher::MorvaneZorurud> z;
  std::unique_ptr<App> app;
  std::string opened_file, opened_content;
  base::Status open_result;
};

TEST_F(AppTest, StartupPublishesTheContextAndPlacesTheLauncher) {
  make();
  // The launcher has no window context until Startup publishes it, and from then on the launcher
  // and the App share the same one.
  EXPECT_FALSE(z->windows().Context());
  auto ctx = start();
  EXPECT_EQ(z->windows().Context(), ctx);
  EXPECT_EQ(app->Ctx(), ctx);
  // Centring 520 by 456 on the screen gives (1920 - 520) / 2 = 700 and (1080 - 456) / 2 = 312. The
  // size is set before the position.
  EXPECT_EQ(ctx->calls(), (std::vector<std::string>{"SetSize 520x456", "SetPosition 700,312"}));
}

// Leaving an application puts the launcher back at its own size, centred
// on the screen or at its remembered place, before the page comes back.
TEST_F(AppTest, StopAppGivesTheLauncherItsGeometryBack) {
  struct Case {
    const char* name;
    std::optional<launcher::catalogue::WindowGeometry> stored;
    std::vector<std::string> calls;
  };
  // The last record would end at 1700 + 600 = 2300, beyond the screen's 1920. Its size is kept but
  // its place is dropped for the centre: (1920 - 600) / 2 = 660 and (1080 - 500) / 2 = 290.
  // ReloadApp comes last in each list, so the page returns to a window already in place.
  const Case cases[] = {
      // in this order: a stored record stays
      {"nothing remembered", std::nullopt, {"SetSize 520x456", "SetPosition 700,312", "ReloadApp"}},
      {"remembered place",
       launcher::catalogue::WindowGeometry{30, 40, 600, 500},
       {"SetSize 600x500", "SetPosition 30,40", "ReloadApp"}},
      {"remembered place off the screen",
       launcher::catalogue::WindowGeometry{1700, 40, 600, 500},
       {"SetSize 600x500", "SetPosition 660,290", "ReloadApp"}},
  };
  make();
  auto ctx = start();
  for (const auto& c : cases) {
    if (c.stored) z->Cache().SaveLauncherWindow(c.stored->x, c.stored->y, c.stored->w, c.stored->h);
    // StopApp sends nothing when no application runs, so each round first registers an empty
    // appServer as the running one.
    ASSERT_TRUE(z->beginLaunch());
    z->finishLaunch(std::make_shared<launcher::app::appServer>(), {});
    ctx->set_state({440, 160, 1040, 760});  // the application's window
    // Counts taken after the setup and just before StopApp let the checks below look only at what
    // StopApp itself added.
    size_t requests = rec.seen().size(), before = ctx->calls().size();
    app->StopApp();
    ASSERT_EQ(rec.seen().size(), requests + 1) << c.name;
    EXPECT_EQ(rec.seen().back().method + " " + rec.seen().back().target, "DELETE /zorurud/running") << c.name;
    auto calls = ctx->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + long(before), calls.end()), c.calls) << c.name;
    // Brings the launcher back to the stopped state, so the next round can begin a launch again.
    z->finishStop(true);  // the recorder stood in for the stop route
  }
}

// BeforeClose returns true to keep the window open. Only a given answer other than "Yes" does
// that; a dialog that fails must not trap the user in a window that cannot be closed.
TEST_F(AppTest, BeforeCloseStoresGeometryThenAsks) {
  make();
  auto ctx = start();
  struct Case {
    const char* name;
    std::optional<base::Result<std::string>> answer;  // nullopt: quitting is set
    bool keep_open;
  };
  const Case cases[] = {
      {"No keeps the window", base::Result<std::string>("No"), true},
      {"dialog closed keeps the window", base::Result<std::string>(""), true},
      {"Yes closes", base::Result<std::string>("Yes"), false},
      {"a failing dialog closes", base::Result<std::string>(base::fail("no dialog")), false},
      {"after a signal no question", std::nullopt, false},
  };
  for (const auto& c : cases) {
    size_t dialogs = ctx->message_dialogs().size();
    // Set before the hook runs. With quitting true the hook skips the question, so no answer is
    // queued and the dialog count must not grow.
    quitting = !c.answer.has_value();
    if (c.answer) ctx->push_message_answer(*c.answer);
    EXPECT_EQ(app->BeforeClose(ctx), c.keep_open) << c.name;
    // The notice goes out in every case, also when the user then decides to stay.
    EXPECT_EQ(rec.targets().back(), "POST /zorurud/beforeStop") << c.name;
    EXPECT_EQ(ctx->message_dialogs().size(), dialogs + (c.answer ? 1 : 0)) << c.name;
  }
  // A signal while the question is up: the shell closes the box unanswered
  // (the user's "No" never comes), and the hook still closes.
  auto asked = std::make_shared<InProcessContext>();
  // The callback is stored in the context itself. A shared pointer captured there would make the
  // context own itself and never be freed, so it gets a plain one.
  InProcessContext* signalled = asked.get();
  quitting = false;
  // Quitting is still false when the question is put and turns true only while the dialog is up.
  // The result therefore depends on the hook noticing the flag after the dialog has ended.
  asked->on_message_dialog([signalled] {
    quitting = true;
    signalled->ForceQuit();
  });
  asked->push_message_answer(std::string("No"));
  EXPECT_FALSE(app->BeforeClose(asked));
  EXPECT_EQ(asked->message_dialogs().size(), 1u);

  auto q = ctx->message_dialogs().front();
  EXPECT_EQ(q.type, "question");
  EXPECT_EQ(q.title, "Quit?");
  EXPECT_EQ(q.message, "Are you sure you want to quit? Quitting disconnects all remote desktop connections.");
  EXPECT_EQ(q.buttons, (std::vector<std::string>{"Yes", "No"}));
}

// Runs the whole window life cycle with the real options instead of calling the hooks one by one,
// which shows that they are wired to the shell.
TEST_F(AppTest, TheWindowRunPostsTheShutdown) {
  make();
  platform::window::TaskGroup runner;
  InProcessShell shell;
  auto options = appOptions(*app, rec.handler(), z->Port());
  // The single-instance files go to the test home, so a program already running for the same user
  // cannot interfere.
  options.single_instance->directory = testing::TestHome();
  // Run does not return until the window has ended, so it needs a thread of its own while the test
  // acts as the user.
  runner.spawn([&] { ASSERT_TRUE(shell.Run(std::move(options))); });
  ASSERT_TRUE(shell.wait_started());
  // The answer has to be queued before the close is requested, because the close hook asks its
  // question at once.
  shell.context()->push_message_answer(std::string("Yes"));
  EXPECT_TRUE(shell.request_close());
  shell.wait_finished();
  // After the join nothing more can be recorded, so the last two requests are those of closing and
  // shutdown, in that order.
  runner.join_all();
  auto targets = rec.targets();
  ASSERT_GE(targets.size(), 2u);
  EXPECT_EQ(targets[targets.size() - 2], "POST /zorurud/beforeStop");
  EXPECT_EQ(targets.back(), "POST /zorurud/stop");
}

TEST_F(AppTest, SecondLaunchShowsThisWindow) {
  LogCapture log;
  make();
  auto ctx = start();
  app->onSecondInstanceLaunch({{"-x", "1"}, "/somewhere"});
  auto calls = ctx->calls();
  // Startup already recorded a size and a position, so only the last three calls belong to the
  // second launch.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"Show", "Unminimise", "BringToFront"}));
  EXPECT_TRUE(log.contains("Second instance launched (args [-x 1]); showing this window instead"));
}

// Counts the hand-offs the window's Zorurud makes.
class countingVMServer : public vmserver::VMServer {
 public:
  void AddService(const std::string&, const vmserver::ServiceFactory&) override {}
  void Close() override {}
  std::shared_ptr<vmcontrol::drives::drivemanager::DriveManager> GetDriveManager() override { return nullptr; }
  // A null window is accepted but not counted, so a count of one proves that a real context was
  // passed through.
  base::Status HandoffConn(std::shared_ptr<platform::window::WindowContext> window) override {
    if (window) ++handoffs;
    return {};
  }
  int handoffs = 0;
};

// vmServerOf gives null until the run has its bridge, so callers must check before using it.
// Afterwards a hand-off on the result reaches the very bridge that was set.
TEST(VMServerOf, TheRunsBridgeOnceItsVMExists) {
  launcher::app::appServer run;
  EXPECT_EQ(vmServerOf(run), nullptr);
  auto bridge = std::make_shared<countingVMServer>();
  run.setVMServer(bridge);
  auto of = vmServerOf(run);
  ASSERT_NE(of, nullptr);
  EXPECT_TRUE(of->HandoffConn(std::make_shared<InProcessContext>()));
  EXPECT_EQ(bridge->handoffs, 1);
}

TEST_F(AppTest, WithNothingRunning) {
  make();
  auto ctx = start();
  // The page receives a readable text in place of an error when there is nothing to hand the
  // window to.
  EXPECT_EQ(app->Zorurud(), "No running VM server found");
  EXPECT_EQ(base::json::write(app->Info()), R"({"Port":8080,"OS":"windows"})");
  EXPECT_EQ(app->StartOAuth("box"), "unsupported provider");
  size_t requests = rec.seen().size();
  app->StopApp();
  // With no application running, StopApp does not even send the DELETE request.
  EXPECT_EQ(rec.seen().size(), requests);
}

TEST_F(AppTest, OpensOnlyHttpAddresses) {
  LogCapture log;
  // "box" yields a proper address, while other names yield a script address. That shows the
  // provider's answer is checked like any address from the page.
  services.getAuthTokenURL = [](const std::string& provider, const std::string& port) -> base::Result<std::string> {
    if (provider == "box") return "https://auth.example/?port=" + port;
    return "javascript:alert(1)";
  };
  make();
  auto ctx = start();
  app->OpenURL("file:///etc/passwd");
  // The scheme alone is not enough: this address has no host and is refused as well.
  app->MFAOpen("http://");
  app->OpenURL("https://docs.example/a");
  app->OpenInBrowser();
  EXPECT_EQ(app->StartOAuth("box"), "");
  // The page learns only that the address was refused. The address itself goes to the log.
  EXPECT_EQ(app->StartOAuth("other"), "refused to open the sign-in address: not an http or https URL");
  // The list holds exactly the accepted addresses in call order, so the three refused ones never
  // reached the window.
  EXPECT_EQ(ctx->opened_urls(), (std::vector<std::string>{"https://docs.example/a", z->BrowserURL(),
                                                          "https://auth.example/?port=8080"}));
  EXPECT_TRUE(log.contains(R"(Refused to open a non-http URL from the webview: "file:///etc/passwd")"));
  EXPECT_TRUE(log.contains(R"(Refused to open a non-http URL from the webview: "http://")"));
  EXPECT_TRUE(log.contains(R"x(Refused to open a non-http URL from the webview: "javascript:alert(1)")x"));
}

// The window's sign-in with the program's own services over a launcher
// built as the program builds it: the provider settings come from the file
// ZORURUD_PROVIDERS names, the flows are the launcher's, and the address
// opened is the provider's page with the launcher's port. Only the window
// is a test one: it records what it would open.
class StartOAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::TestHome(); }
  void TearDown() override {
    // The App's services were made from the launcher, so the App goes first here too.
    app.reset();
    if (z) z->Cache().close();
  }
  // A launcher over the settings file, and its App started in a window.
  void start(const std::string& providersFile) {
    ::setenv("ZORURUD_PROVIDERS", providersFile.c_str(), 1);
    // The variable is set only around this call, because the launcher reads it while being built.
    // Clearing it right after keeps later tests from picking up the same file.
    z = testing::FreshLauncher();
    ::unsetenv("ZORURUD_PROVIDERS");
    ASSERT_TRUE(z);
    z->UsePort(8085);
    // The port is set beforehand. 8085 differs from the other fixture's 8080 and must turn up in
    // each redirect address.
    auto services = ProgramServices(*z);
    services.watchSignals = nullptr;  // the process's one watcher has a test of its own
    app = std::make_unique<App>(rec.handler(), z.get(), services);
    ctx = std::make_shared<InProcessContext>();
    app->Startup(ctx);
  }

  Recorder rec;
  std::unique_ptr<launcher::MorvaneZorurud> z;
  std::unique_ptr<App> app;
  std::shared_ptr<InProcessContext> ctx;
};

TEST_F(StartOAuthTest, OpensEachProvidersPageFromTheLaunchersFlows) {
  const std::string file = testing::TestHome() + "/providers.json";
  std::ofstream(file) << R"({"box":{"clientID":"box-id","authURL":"https://box.test/authorize"},)"
                      << R"("dropbox":{"clientID":"dropbox-id","authURL":"https://dropbox.test/oauth2/authorize"},)"
                      << R"("googledrive":{"clientID":"google-id","authURL":"https://google.test/o/oauth2/auth"},)"
                      << R"("onedrive":{"clientID":"onedrive-id","authURL":"https://ms.test/common/v2.0/authorize"}})";
  // The temporary stream above is closed at the end of its statement, so the settings are complete
  // on disk before the launcher reads them.
  start(file);
  struct Case {
    // State and challenge differ on every run, so a case holds only the fixed text before the
    // state and whatever follows the challenge.
    std::string provider, before_state, after_challenge;
  };
  const Case cases[] = {
      {"box",
       "https://box.test/authorize?response_type=code&client_id=box-id&redirect_uri=http%3A%2F%2F127.0.0.1%3A8085%2F"
       "proxy%2Foauth%2Fbox%2Faccesstoken&scope=root_readwrite&state=",
       ""},
      {"dropbox",
       "https://dropbox.test/oauth2/authorize?response_type=code&client_id=dropbox-id&redirect_uri=http%3A%2F%2F127.0.0"
       ".1%3A8085%2Fproxy%2Foauth%2Fdropbox%2Faccesstoken&scope=account_info.read+files.metadata.read+files.content."
       "read&state=",
       ""},
      {"googledrive",
       "https://google.test/o/oauth2/auth?response_type=code&client_id=google-id&redirect_uri=http%3A%2F%2F127.0.0.1%3A"
       "8085%2Fproxy%2Foauth%2Fgoogledrive%2Faccesstoken&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file&"
       "state=",
       "&prompt=consent&trigger_onepick=true&allow_multiple=true"},
      {"onedrive",
       "https://ms.test/common/v2.0/authorize?response_type=code&client_id=onedrive-id&redirect_uri=http%3A%2F%2F"
       "localhost%3A8085%2Fproxy%2Foauth%2Fonedrive%2Faccesstoken&scope=https%3A%2F%2Fgraph.microsoft.com%2FUser.Read+"
       "https%3A%2F%2Fgraph.microsoft.com%2Femail+https%3A%2F%2Fgraph.microsoft.com%2FFiles.Read+https%3A%2F%2Fgraph."
       "microsoft.com%2FFiles.Read.All+https%3A%2F%2Fgraph.microsoft.com%2FFiles.Read.Selected+https%3A%2F%2Fgraph."
       "microsoft.com%2Fprofile&state=",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    size_t opened = ctx->opened_urls().size();
    EXPECT_EQ(app->StartOAuth(c.provider), "");
    auto urls = ctx->opened_urls();
    ASSERT_EQ(urls.size(), opened + 1);
    const std::string& url = urls.back();
    // The prefix must be confirmed before the text is cut at its length, or the pieces below would
    // be meaningless.
    ASSERT_TRUE(url.starts_with(c.before_state)) << url;
    // 24 characters of state ending in "==", then the S256 challenge.
    std::string rest = url.substr(c.before_state.size());
    const std::string state_end = "%3D%3D&code_challenge_method=S256&code_challenge=";
    // The two equals signs are escaped as %3D%3D, so 22 of the 24 state characters stand before
    // them. That length is 16 bytes in base64.
    ASSERT_EQ(rest.find(state_end), 22u) << rest;
    std::string challenge = rest.substr(22 + state_end.size());
    ASSERT_TRUE(challenge.ends_with(c.after_challenge)) << challenge;
    // A SHA-256 digest has 32 bytes, which is 43 base64 characters once the padding is left off.
    EXPECT_EQ(challenge.size() - c.after_challenge.size(), 43u) << challenge;

    // The launcher's own return path knows the state: on another
    // provider's path it is refused as that, not as a stranger.
    std::string state = base::http::unescape(rest.substr(0, 22) + "%3D%3D", true).value();
    // Picks a provider that always differs from the one under test.
    const std::string other = c.provider == "box" ? "dropbox" : "box";
    // The state is genuine and only the path is wrong, so the sign-in must stop before the
    // callback is reached. The callback fails with its own text, which would show up in the
    // comparison below.
    auto wrongPath = z->options().sign_in->Finish("/proxy/oauth/" + other + "/accesstoken", state, "code", "8085",
                                                  [](const oauth::Token&, const oauth::Provider&) -> base::Status {
                                                    return base::fail("not reached");
                                                  });
    ASSERT_FALSE(wrongPath);
    EXPECT_EQ(wrongPath.error().text(), "this sign-in was started for another storage provider");
  }

  size_t opened = ctx->opened_urls().size();
  EXPECT_EQ(app->StartOAuth("icloud"), "unsupported provider");
  // An unknown provider gives a text to the page and opens no window.
  EXPECT_EQ(ctx->opened_urls().size(), opened);
}

// Settings that cannot be read: the launcher starts, and the window's
// sign-in says why it cannot run.
TEST_F(StartOAuthTest, UnreadableProviderSettingsAreTheAnswer) {
  const std::string missing = testing::TestHome() + "/no-providers.json";
  start(missing);
  // The read error is kept from the launcher's start and given to the page on request, with the
  // file's path and the system's reason.
  EXPECT_EQ(app->StartOAuth("box"),
            "storage sign-in is unavailable: providers file: open " + missing + ": No such file or directory");
  EXPECT_TRUE(ctx->opened_urls().empty());
}

TEST_F(AppTest, SaveFile) {
  make();
  auto ctx = start();
  std::string target = testing::TestHome() + "/Downloads/report.txt";
  // A file left from an earlier run would spoil the check that cancelling writes nothing.
  std::filesystem::remove(target);

  ctx->push_save_answer(std::string());  // cancelled
  // Cancelling gives the same empty text as success, since the user chose it and there is nothing
  // to report. Only the absent file tells the two apart.
  EXPECT_EQ(app->SaveFile(base::as_bytes("data"), "report.txt"), "");
  EXPECT_FALSE(std::filesystem::exists(target));

  ctx->push_save_answer(base::fail("no portal"));
  EXPECT_EQ(app->SaveFile(base::as_bytes("data"), "report.txt"),
            "Could not open file dialog to select location: no portal");

  ctx->push_save_answer(target);
  EXPECT_EQ(app->SaveFile(base::as_bytes("data"), "report.txt"), "");
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "data");

  // Missing folders are not created; the failed open is reported with its full path.
  ctx->push_save_answer(testing::TestHome() + "/no/such/folder/x");
  EXPECT_EQ(app->SaveFile(base::as_bytes("data"), "x"),
            "Could not open write the file: open " + testing::TestHome() + "/no/such/folder/x: No such file or directory");

  // The first dialog shows what the user is offered: the suggested name and the Downloads folder
  // of the home.
  auto d = ctx->save_dialogs().front();
  EXPECT_EQ(d.default_directory, testing::TestHome() + "/Downloads");
  EXPECT_EQ(d.default_filename, "report.txt");
  EXPECT_EQ(d.title, "Save file");
  EXPECT_TRUE(d.can_create_directories);

  // Through the bound table the content travels as standard base64.
  ctx->push_save_answer(target);
  // "ZGF0YTI=" is "data2". This path uses the standard alphabet, unlike HttpBinary, which takes
  // the URL-safe one.
  auto r = app->bindings().call("SaveFile", *base::json::parse(R"(["ZGF0YTI=", "report.txt"])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST_F(AppTest, StartRDPFileLivesUntilItsDeleterRuns) {
  make();
  start();
  EXPECT_EQ(app->StartRDP("full address:s:127.0.0.1:3389"), "");
  EXPECT_EQ(opened_content, "full address:s:127.0.0.1:3389");
  EXPECT_EQ(std::filesystem::path(opened_file).parent_path(), std::filesystem::path(testing::TestHome()) / "tmp");
  EXPECT_TRUE(opened_file.starts_with(testing::TestHome() + "/tmp/Morvane-"));
  EXPECT_TRUE(opened_file.ends_with(".rdp"));
  EXPECT_TRUE(std::filesystem::exists(opened_file));

  // Takes effect at the next call. The opener still notes the path before it fails, so the test
  // knows which file was made.
  open_result = base::fail("exit status 3");
  EXPECT_EQ(app->StartRDP("x"), "Could not open RDP file: exit status 3");
  std::string second = opened_file;

  app.reset();  // ends the deleters early
  EXPECT_FALSE(std::filesystem::exists(opened_file));
  EXPECT_FALSE(std::filesystem::exists(second));
}

TEST_F(AppTest, TheWindowsOptionsAndMenu) {
  make();
  // The port 8083 differs from the launcher's 8080, which shows that the trusted origin below is
  // built from this argument.
  auto o = appOptions(*app, rec.handler(), 8083);
  EXPECT_EQ(o.title, "Morvane Zorurud");
  EXPECT_EQ(std::make_pair(o.width, o.height), std::make_pair(520, 456));
  EXPECT_EQ(std::make_pair(o.min_width, o.min_height), std::make_pair(520, 420));
  EXPECT_TRUE(o.frameless);
  EXPECT_TRUE(o.resizable);
  EXPECT_FALSE(o.fullscreen || o.always_on_top || o.start_hidden || o.hide_on_close);
  EXPECT_EQ(std::make_tuple(o.background.r, o.background.g, o.background.b, o.background.a),
            std::make_tuple(30, 136, 229, 255));
  EXPECT_EQ(o.trusted_origins, (std::vector<std::string>{"http://127.0.0.1:8083"}));
  ASSERT_TRUE(o.single_instance);
  EXPECT_EQ(o.single_instance->unique_id, "MorvaneZorurud");
  // The list is the page's complete interface in alphabetical order, so adding or renaming a bound
  // method means changing it here.
  EXPECT_EQ(o.bindings.names(),
            (std::vector<std::string>{"Http", "HttpBinary", "HttpWBody", "ImportApplicationFile", "Info", "MFAOpen",
                                      "OpenInBrowser", "OpenURL", "Reload", "SaveFile", "StartOAuth", "StartRDP",
                                      "StopApp", "Zorurud"}));

  ASSERT_EQ(o.menu.size(), 1u);
  EXPECT_EQ(o.menu[0].label, "Morvane");
  std::vector<std::string> items;
  // Flattens each item to label, key and modifiers. A separator has none of them and becomes "||",
  // yet it still takes up an index.
  for (const auto& i : o.menu[0].items) items.push_back(i.label + "|" + i.key + "|" + base::join(i.modifiers, "+"));
  EXPECT_EQ(items, (std::vector<std::string>{"Reload|r|cmdorctrl", "Open in browser|b|cmdorctrl+optionoralt", "||",
                                             "Close Window|w|cmdorctrl", "Return to connect|d|cmdorctrl",
                                             "Quit Application|q|cmdorctrl"}));
  // The menu was built before the window existed. Its actions look up the context when they run,
  // so Startup only has to come before the first click.
  auto ctx = start();
  o.menu[0].items[0].action();
  // Index 3 is Close Window and index 5 is Quit Application, counting the separator at 2. Both ask
  // the window to quit.
  o.menu[0].items[3].action();
  o.menu[0].items[5].action();
  auto calls = ctx->calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"ReloadApp", "Quit", "Quit"}));
}

// ---- The signal watcher ----

TEST(SignalTest, FirstSignalQuitsWithoutTheQuestion) {
  LogCapture log;
  quitting = false;
  auto ctx = std::make_shared<InProcessContext>();
  std::promise<void> quit;
  // A promise can be fulfilled only once, so this also relies on a single quit for the one signal.
  ctx->on_quit([&] { quit.set_value(); });
  // Has to come before the signal is sent: without the watcher, SIGTERM would end the test
  // process.
  quitOnSignal(ctx);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // The watcher acts on its own time, so the test waits for the quit. The limit of 60 seconds
  // turns a lost signal into a failure instead of a hang.
  ASSERT_EQ(quit.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(quitting.load());
  // Forced: no dialog open at the time may keep the window.
  EXPECT_EQ(ctx->calls(), (std::vector<std::string>{"ForceQuit"}));
  EXPECT_TRUE(log.contains("Received terminated; quitting"));
  // The flag outlives this test and would make a later BeforeClose skip its question.
  quitting = false;
}

}  // namespace
}  // namespace mainapp

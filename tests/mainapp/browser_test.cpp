// Opening the launcher in a browser when it runs without its window.
#include "launcher/browser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/text.h"
#include "mainapp/main_fixture.h"

namespace launcher {
namespace {

using mainapp::testing::LogCapture;

// Records every way tried; each fails unless told otherwise.
class FakeBrowsers : public BrowserSystem {
 public:
  // By default the lookup reports an error and no command, so the search moves on past Chrome.
  ChromeLookup chrome{"The system cannot find the file specified.", "", ""};
  std::set<std::string> working;  // programs (and "edge", "system") that start
  std::vector<std::string> tried;

  ChromeLookup chromeCommand() override {
    tried.push_back("chrome-registry");
    return chrome;
  }
  // Each attempt is noted before its outcome is known, so failed ones appear too. The bar between
  // arguments shows where one ends and the next begins.
  base::Status start(const std::string& program, const std::vector<std::string>& args) override {
    tried.push_back("start " + program + " [" + base::join(args, "|") + "]");
    if (working.count(program)) return {};
    return base::fail("exec: " + base::quote(program) + ": executable file not found in $PATH");
  }
  base::Status openEdge(const std::string& address) override {
    tried.push_back("edge " + address);
    if (working.count("edge")) return {};
    return base::fail("exit status 1");
  }
  // Succeeds without looking at working, so a search that gets this far ends here.
  base::Status systemOpen(const std::string& address) override {
    tried.push_back("system " + address);
    return {};
  }
};

// The query holds an ampersand, which a shell would treat as the end of a command. The expected
// entries therefore show the address arriving whole.
const std::string kAddr = "http://127.0.0.1:8080/?secret=k&x=1";
const std::string kBase = "http://127.0.0.1:8080";

// Dereferences the parse result unchecked, so it is only for valid JSON.
base::json::Value json(const char* text) { return *base::json::parse(text); }

TEST(BrowserTest, PreferredBrowserForms) {
  struct Case {
    const char* name;
    base::Result<base::json::Value> preferred;
    std::set<std::string> working;
    std::vector<std::string> tried;
    std::string log;
  };
  // The complete fallback order when nothing starts: Chrome's lookup, Firefox, Edge, then the
  // system's own opener.
  const std::vector<std::string> defaults = {"chrome-registry", "start firefox [" + kAddr + "]", "edge " + kAddr,
                                             "system " + kAddr};
  // The first two cases stop at the preferred browser. The "microsoft-edge" command goes to
  // openEdge, while a path is started as a program, its space included. The others hold nothing
  // usable, so they log the reason and run through the defaults.
  const Case cases[] = {
      {"edge from the page's list", json(R"({"command":"microsoft-edge","displayName":"Edge"})"), {"edge"},
       {"edge " + kAddr}, ""},
      {"a program's path, the address as one argument", json(R"("/opt/b r/browser")"), {"/opt/b r/browser"},
       {"start /opt/b r/browser [" + kAddr + "]"}, ""},
      {"no preference", json(R"("")"), {}, defaults, "no preferred browser set; using defaults"},
      {"null", json("null"), {}, defaults, "Bad preferred browser format: <nil>"},
      {"object without a text command", json(R"({"command":3})"), {}, defaults,
       "Bad preferred browser format: map[command:3]"},
      {"a list", json(R"(["a",1.5,true])"), {}, defaults, "Bad preferred browser format: [a 1.5 true]"},
      {"settings unreadable", base::fail("sql: database is closed"), {}, defaults,
       "error obtaining settings (sql: database is closed); using browser defaults"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FakeBrowsers sys;
    sys.working = c.working;
    openPreferredBrowserWith(c.preferred, kBase, kAddr, sys);
    EXPECT_EQ(sys.tried, c.tried) << c.name;
    // An empty text means the case makes no claim about the log, not that the log must be empty.
    if (!c.log.empty()) {
      EXPECT_TRUE(log.contains(c.log)) << c.name << ": " << ::testing::PrintToString(log.lines());
    }
  }
}

TEST(BrowserTest, FailedPreferenceFallsBackToTheDefaults) {
  LogCapture log;
  FakeBrowsers sys;
  openPreferredBrowserWith(json(R"("nobrowser")"), kBase, kAddr, sys);
  // The preferred program is tried first. Its failure is logged and does not stop the defaults
  // from running to the end.
  EXPECT_EQ(sys.tried.front(), "start nobrowser [" + kAddr + "]");
  EXPECT_EQ(sys.tried.back(), "system " + kAddr);
  EXPECT_TRUE(log.contains("error executing preferred browser [nobrowser]: exec: \"nobrowser\": executable file not "
                           "found in $PATH"));
}

TEST(BrowserTest, DefaultOrder) {
  FakeBrowsers sys;
  // The registry holds the command in quotes, which must be removed before the path can be
  // started. Once Chrome starts, nothing further is tried.
  sys.chrome = {"", "", "\"/opt/google/chrome/chrome\""};
  sys.working = {"/opt/google/chrome/chrome"};
  OpenBrowser(kAddr, sys);
  EXPECT_EQ(sys.tried, (std::vector<std::string>{"chrome-registry",
                                                 "start /opt/google/chrome/chrome [" + kAddr + "|-newtab]"}));

  FakeBrowsers unreadable;
  // A value that exists but cannot be read counts as no Chrome, and Firefox is next.
  unreadable.chrome = {"", "The value is not a string.", ""};
  unreadable.working = {"firefox"};
  OpenBrowser(kAddr, unreadable);
  EXPECT_EQ(unreadable.tried, (std::vector<std::string>{"chrome-registry", "start firefox [" + kAddr + "]"}));
}

TEST(BrowserTest, StartDetachedPassesTheAddressAsOneArgument) {
  auto dir = std::filesystem::path(mainapp::testing::TestHome()) / "browser";
  std::filesystem::create_directories(dir);
  std::string fifo = (dir / "out").string();
  std::filesystem::remove(fifo);
  // The pipe lets the test wait for a child it has no handle on. An old one is removed first,
  // since mkfifo fails on an existing path.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string script = (dir / "browser.sh").string();
  {
    // The inner block closes the script before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream s(script);
    s << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << fifo << "'\n";
  }
  ::chmod(script.c_str(), 0700);

  // If a shell saw this text, it would run the touch command, split at the semicolon and strip the
  // quotes. The count 1 and the unchanged text show that none of that happened.
  std::string tricky = "http://x/?a=1&b=$(touch " + (dir / "pwned").string() + ");c='d' e";
  ASSERT_TRUE(StartDetached(script, {tricky}));
  std::ifstream in(fifo);  // blocks until the child writes
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "1|" + tricky);
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));

  // A detached start still reports to its caller that the program was not found, which the
  // fallback to other browsers depends on.
  EXPECT_EQ(StartDetached("no-such-browser-zr", {"x"}).error().text(),
            "exec: \"no-such-browser-zr\": executable file not found in $PATH");
  // This file exists but has mode 0600, so the failure comes from the missing execute permission
  // and not from the lookup.
  std::string plain = (dir / "not-executable").string();
  std::ofstream(plain) << "x";
  ::chmod(plain.c_str(), 0600);
  EXPECT_FALSE(StartDetached(plain, {"x"}));
}

}  // namespace
}  // namespace launcher

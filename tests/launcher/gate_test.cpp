/*
 * Sends requests into the launcher's handler and checks which ones get past the session key, and
 * with what status, headers and body. The tests use three ways in: serve for an outside client,
 * serve_in_process for calls that need no key, and with_key for calls that carry it. Most rules
 * are tables of cases run through one loop, so a new rule is usually a new row. The rest checks
 * that the key is hidden in logged addresses, that log lines stay whole when many threads write
 * them, and how routes are matched.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "fakes/window/inprocess_shell.h"
#include "launcher/mo_launcher.h"
#include "launcher_fixture.h"

namespace launcher {

using routing::redactedURI;
using routing::routeLogger;

namespace {

using base::http::Request;
using base::http::Response;

class GateTest : public LauncherFixture {};

TEST_F(GateTest, PageRequestWithKeyTradesItForCookie) {
  Request r = get("/?secret=" + z->Secret() + "&b=2&a=1");
  Response resp = serve(r);
  EXPECT_EQ(resp.status, 302);
  // The key is taken out and the rest of the query is rebuilt sorted by name, so b=2&a=1 comes
  // back as a=1&b=2.
  EXPECT_EQ(resp.headers.get("Location"), "/?a=1&b=2");
  // The answer carries the key in its cookie, so no cache may keep it.
  EXPECT_EQ(resp.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(resp.headers.get("Set-Cookie"), "Morvane-Zorurud-Auth=" + z->Secret() + "; Path=/; HttpOnly; SameSite=Strict");

  // A doubled slash must not turn the redirect into another host.
  Response twice = serve(get("//zorurud?secret=" + z->Secret()));
  EXPECT_EQ(twice.status, 302);
  EXPECT_EQ(twice.headers.get("Location"), "/zorurud");

  Response wrong = serve(get("/?secret=nope"));
  EXPECT_EQ(wrong.status, 401);
  // Max-Age=0 makes the browser delete its cookie, so a wrong key also clears an old sign-in.
  EXPECT_EQ(wrong.headers.get("Set-Cookie"), "Morvane-Zorurud-Auth=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_NE(wrong.body.find("This tab is not signed in to Morvane Zorurud"), std::string::npos);
  // The page holds the page token, not the session key. Its button sends the token to
  // /zorurud/open-browser, which OpenBrowserReadsTheTokenFromASmallBodyOnly covers.
  EXPECT_NE(wrong.body.find("value=\"" + z->PageToken() + "\""), std::string::npos);
  EXPECT_EQ(wrong.headers.get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
}

TEST_F(GateTest, InProcessRequestsPassWithoutKeyAndAreNotRedirected) {
  Request r = get("/?secret=" + z->Secret());
  Response resp = serve_in_process(r);
  // Only the redirect is ruled out here; the status of the page itself is left open.
  EXPECT_NE(resp.status, 302);
  Request os = get("/zorurud/os");
  Response os_resp = serve_in_process(os);
  EXPECT_EQ(os_resp.status, 200);
  EXPECT_EQ(os_resp.body, "windows");
}

// One request that carries the right cookie. Since the cookie is the same in every case, the
// method, path and two browser headers alone decide the result.
struct CookieCase {
  const char* name;
  const char* method;
  const char* path;
  const char* sec_fetch_site;  // nullptr: absent
  const char* origin;          // nullptr: absent
  int want;
};

TEST_F(GateTest, CookieOriginRules) {
  // A GET passes unless the browser names another site, so a client that sends neither header gets
  // in. A POST must also show an Origin equal to the host. The mfa route is stricter for a GET and
  // wants Sec-Fetch-Site present; its 400 shows that the request got past the gate and was refused
  // by the route.
  const CookieCase cases[] = {
      {"other site", "GET", "/zorurud/os", "cross-site", nullptr, 401},
      {"same origin", "GET", "/zorurud/os", "same-origin", nullptr, 200},
      {"no headers", "GET", "/zorurud/os", nullptr, nullptr, 200},
      {"post without origin", "POST", "/zorurud/beforeStop", nullptr, nullptr, 401},
      {"post with own origin", "POST", "/zorurud/beforeStop", nullptr, "http://127.0.0.1:8080", 200},
      {"post with foreign origin", "POST", "/zorurud/beforeStop", nullptr, "http://evil.example", 401},
      {"mfa without fetch site", "GET", "/zorurud/mfa", nullptr, nullptr, 401},
      {"mfa same origin", "GET", "/zorurud/mfa", "same-origin", nullptr, 400},
  };
  for (const auto& c : cases) {
    Request r = base::http::make_request(c.method, c.path);
    r.host = "127.0.0.1:8080";
    r.headers.set("Host", r.host);
    r.headers.set("Cookie", "Morvane-Zorurud-Auth=" + z->Secret());
    if (c.sec_fetch_site) r.headers.set("Sec-Fetch-Site", c.sec_fetch_site);
    if (c.origin) r.headers.set("Origin", c.origin);
    EXPECT_EQ(serve(r).status, c.want) << c.name;
  }
}

TEST_F(GateTest, HeaderKeyIsAcceptedFromAnyClient) {
  Request r = get("/zorurud/os");
  r.headers.set("Secret", z->Secret());
  // These two headers would get a cookie request refused. A page on another site cannot make the
  // browser add the Secret header unasked, as it does with cookies, so the header is enough by
  // itself.
  r.headers.set("Sec-Fetch-Site", "cross-site");
  r.headers.set("Origin", "http://evil.example");
  EXPECT_EQ(serve(r).status, 200);
}

TEST_F(GateTest, OpenRoutesAndPrivatePaths) {
  // None of these requests carries a key. A 401 means the gate stopped it; other codes come from
  // further on: 503 is an open route with no window yet, 403 a missing page token. Openness
  // depends on the method too, as the POST and GET of /zorurud/show differ.
  struct Case {
    const char* method;
    const char* target;
    int want;
  } cases[] = {
      {"GET", "/zorurud/info", 200},
      {"POST", "/zorurud/show", 503},
      {"GET", "/zorurud/show", 401},
      {"POST", "/zorurud/open-browser", 403},
      {"GET", "/config.js", 401},
      {"GET", "/proxy/vm/setup", 401},
      {"GET", "/proxy/oauth/box/accesstoken", 404},
      {"GET", "/no-such-file.txt", 404},
      {"GET", "/zorurud/apps", 401},
  };
  for (const auto& c : cases) {
    Request r = base::http::make_request(c.method, c.target);
    EXPECT_EQ(serve(r).status, c.want) << c.method << " " << c.target;
  }
  Response denied = serve(get("/zorurud/apps"));
  // An API path gets this plain line, whereas a page request such as "/" gets the HTML notice.
  EXPECT_EQ(denied.body, "Morvane Zorurud: this request does not carry the session key\n");
  EXPECT_EQ(denied.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(denied.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

// The notice page's button: the page token from a small form, or from the
// query beside a readable body, opens a signed-in tab; a body past 4,096
// bytes gives no token at all, so its answer is the stale page's.
TEST_F(GateTest, OpenBrowserReadsTheTokenFromASmallBodyOnly) {
  auto ctx = std::make_shared<platform::window::InProcessContext>();
  z->windows().SetContext(ctx);
  // Escaped because the token goes into a form and a query, where characters such as + and & have
  // a meaning of their own.
  const std::string token = "token=" + base::http::query_escape(z->PageToken());
  // The padding alone is 4096 bytes, so "pad=" in front makes 4100 and puts even the shortest
  // oversized body past the limit.
  const std::string padding(4096, 'p');
  struct Case {
    const char* name;
    std::string target, body;
    int status;
  } cases[] = {
      {"token in the form", "/zorurud/open-browser", token, 200},
      {"token in the query", "/zorurud/open-browser?" + token, "", 200},
      {"wrong token", "/zorurud/open-browser", "token=stale", 403},
      {"form past the limit", "/zorurud/open-browser", token + "&pad=" + padding, 403},
      {"query token beside a body past the limit", "/zorurud/open-browser?" + token, "pad=" + padding, 403},
  };
  for (const auto& c : cases) {
    Request r = base::http::make_request("POST", c.target, c.body);
    r.headers.set("Content-Type", "application/x-www-form-urlencoded");
    Response resp = serve(r);
    EXPECT_EQ(resp.status, c.status) << c.name;
    // A wrong token and an oversized body get the same text, so the answer does not tell them
    // apart.
    if (c.status == 403) {
      EXPECT_EQ(resp.body, "This page is out of date; reload it and try again.\n") << c.name;
    }
  }
  // Two entries for the two accepted cases: the three refused ones opened nothing.
  EXPECT_EQ(ctx->opened_urls(), (std::vector<std::string>{z->BrowserURL(), z->BrowserURL()}));
}

TEST_F(GateTest, PreflightFromWindowOriginSkipsGate) {
  Request r = base::http::make_request("OPTIONS", "/zorurud/apps");
  // Browsers send a preflight without the Secret header or cookies, so the gate would refuse each
  // one. The window's origin is answered before the gate, while the foreign origin below is
  // treated like any request without a key.
  r.headers.set("Origin", "zorurud://app");
  Response resp = serve(r);
  EXPECT_EQ(resp.status, 204);
  EXPECT_EQ(resp.headers.get("Access-Control-Allow-Origin"), "zorurud://app");
  EXPECT_EQ(resp.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE");
  EXPECT_EQ(resp.headers.get("Access-Control-Allow-Headers"), "Content-Type, Secret");

  Request other = base::http::make_request("OPTIONS", "/zorurud/apps");
  other.headers.set("Origin", "http://evil.example");
  EXPECT_EQ(serve(other).status, 401);
}

TEST_F(GateTest, HeadNoticePageHasNoBody) {
  // HEAD must give the status and headers of the GET without its body.
  Request r = base::http::make_request("HEAD", "/");
  Response resp = serve(r);
  EXPECT_EQ(resp.status, 401);
  EXPECT_EQ(resp.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(resp.body.empty());
}

TEST(RedactedURI, HidesTheKeyAndKeepsOtherRequestsAsSent) {
  // The value is replaced even when it is empty. The brackets of [redacted] come out
  // percent-encoded, and x=1 stays as it was.
  auto r = base::http::make_request("GET", "/a?secret=&x=1");
  EXPECT_EQ(redactedURI(r), "/a?secret=%5Bredacted%5D&x=1");
  // Without a key the address is returned as sent: %20 is not decoded and z stays before a, unlike
  // in the redirect, which sorts.
  auto plain = base::http::make_request("GET", "/a%20b?z=2&a=1");
  EXPECT_EQ(redactedURI(plain), "/a%20b?z=2&a=1");
}

// Requests run on many threads at once: each console line must arrive whole.
TEST(RouteLogger, PrintsOneWholeLinePerRequestFromParallelThreads) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Flushed before the switch, so text already buffered goes to the real stdout and not into the
  // pipe.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe_fds[1], STDOUT_FILENO);
  std::string captured;
  // The reader has to run alongside the writers: a pipe holds a limited amount, and once it is
  // full the writing threads would block and never be joined.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) captured.append(buf, static_cast<size_t>(n));
  });
  auto handler = routeLogger("APP", [](base::http::ResponseWriter& w, Request&) { w.write_header(204); });
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The thread and request numbers make each path unique, so a lost or repeated line shows
        // in the size of the set below.
        auto r = base::http::make_request("GET", "/t" + std::to_string(t) + "/" + std::to_string(i) + "?secret=k");
        base::http::serve_in_process(handler, r);
      }
    });
  for (auto& th : threads) th.join();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  // The reader stops at end of file, which comes only when no write end is open. Restoring stdout
  // closes one copy and closing pipe_fds[1] the other; joining before that would hang.
  reader.join();
  ::close(pipe_fds[0]);

  std::set<std::string> lines;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) {
    // A line broken into or joined by another thread's text would lose its prefix or its ending.
    EXPECT_TRUE(line.starts_with("[APP] GET\t/t") && line.ends_with("?secret=%5Bredacted%5D")) << line;
    lines.insert(line);
  }
  // 8 threads with 200 requests each give 1600 different lines.
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace launcher

namespace launcher {
namespace {

class RoutesTest : public LauncherFixture {};

TEST_F(RoutesTest, TableOrderAndFallThrough) {
  // key says whether the request carries the session key, and a null location means that no
  // redirect target is checked. The rows show that /swagger/ is open but its twin under /zorurud
  // is not, that an unserved method gives 404, that a trailing slash makes another path, and that
  // a doubled slash is redirected with its query kept.
  struct Case {
    const char* method;
    const char* target;
    bool key;
    int status;
    const char* location;  // for redirects
  } cases[] = {
      {"GET", "/swagger/", false, 200, nullptr},
      {"GET", "/zorurud/swagger/", true, 200, nullptr},
      {"GET", "/zorurud/swagger/swagger.json", true, 200, nullptr},
      {"GET", "/zorurud/swagger/", false, 401, nullptr},
      {"DELETE", "/zorurud/settings", true, 404, nullptr},
      {"GET", "/zorurud/apps/", true, 404, nullptr},
      {"GET", "/zorurud//apps?x=1", true, 301, "/zorurud/apps?x=1"},
      {"GET", "/zorurud/listen", true, 200, nullptr},
      {"POST", "/zorurud/listen", true, 200, nullptr},
      {"GET", "/zorurud/os", true, 200, nullptr},
  };
  for (const auto& c : cases) {
    auto r = base::http::make_request(c.method, c.target);
    if (c.key) r.headers.set("Secret", z->Secret());
    auto resp = serve(r);
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.target;
    if (c.location) {
      EXPECT_EQ(resp.headers.get("Location"), c.location) << c.target;
    }
  }
  auto spec = with_key("GET", "/zorurud/swagger/swagger.json");
  EXPECT_NE(spec.body.find("\"swagger\": \"2.0\""), std::string::npos);
  auto listen = with_key("GET", "/zorurud/listen");
  EXPECT_TRUE(listen.body.empty());
  // Even with the key this is a 503, since the fixture has no window to show.
  auto show = with_key("POST", "/zorurud/show");
  EXPECT_EQ(show.status, 503);
  EXPECT_EQ(show.body, "no window to show yet\n");
}

}  // namespace
}  // namespace launcher

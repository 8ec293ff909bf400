/*
 * Tests the launcher's cross-origin proxy from its address rules up to whole exchanges. The first
 * tests call the helpers and the dialer directly; the route tests send requests through the
 * launcher with its secret. Those on the loopback fixture point HTTP_PROXY at a local server,
 * which answers for public addresses on this machine. The last ones hand proxyThrough a dialer
 * whose address check the test replaces. Proxy variables belong to the whole process, so they are
 * changed through ScopedEnv and cleared before a test sets its own.
 */
#include "launcher/api/cors_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/http_client.h"
#include "fakes/upstream/loopback_server.h"
#include "fakes/upstream/test_pki.h"
#include "launcher/catalogue/reachability.h"
#include "launcher_fixture.h"

namespace launcher {

using api::copyAllowedHeaders;
using api::describeUpstreamFailure;
using api::portFor;
using api::proxiedRequestHeaders;
using api::proxyDialer;
using api::proxyThrough;
using api::publicIP;
using api::repositoryIP;
using catalogue::requestError;

namespace {

using base::Error;
using base::http::Headers;
using base::http::Response;
using fakes::upstream::LoopbackServer;
using fakes::upstream::Received;
using fakes::upstream::ScopedEnv;

// A public address that tests only ever reach through the loopback proxy.
constexpr const char* kPublicHost = "192.0.2.10";

// ---- Address rules and helpers ----

TEST(CorsProxyRules, AdmitOnlyPublicAddressesAndRepositoriesAlsoPrivateOnes) {
  struct Case {
    const char* ip;
    bool isPublic;
    bool repository;
  } cases[] = {
      {"8.8.8.8", true, true},
      {"192.0.2.10", true, true},
      {"172.32.0.1", true, true},
      {"2001:db8::1", true, true},
      {"::ffff:8.8.8.8", true, true},
      {"10.1.2.3", false, true},
      {"172.16.0.1", false, true},
      {"172.31.255.255", false, true},
      {"192.168.1.1", false, true},
      {"fd00::1", false, true},
      {"fc00::1", false, true},
      {"::ffff:192.168.1.1", false, true},
      {"127.0.0.1", false, false},
      {"127.255.0.9", false, false},
      {"::1", false, false},
      {"::ffff:127.0.0.1", false, false},
      {"169.254.169.254", false, false},
      {"fe80::1", false, false},
      {"febf::1", false, false},
      {"224.0.0.251", false, false},
      {"239.1.2.3", false, false},
      {"ff02::1", false, false},
      {"ff01::1", false, false},
      {"ff0e::1", false, false},
      {"0.0.0.0", false, false},
      {"::", false, false},
      {"0.0.0.1", false, false},
      {"0.255.255.255", false, false},
      {"100.64.0.1", false, true},
      {"100.127.255.254", false, true},
      {"100.63.255.255", true, true},
      {"100.128.0.1", true, true},
      {"::7f00:1", false, false},
      {"::127.0.0.1", false, false},
      {"::0.0.0.1", false, false},
      {"::8.8.8.8", true, true},
      {"::ffff:100.64.0.1", false, true},
      {"64:ff9b::7f00:1", false, false},
      {"64:ff9b::10.0.0.1", false, true},
      {"64:ff9b::8.8.8.8", true, true},
      {"64:ff9b:1::7f00:1", true, true},  // outside the well-known prefix
      {"not an address", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publicIP(c.ip), c.isPublic) << c.ip;
    EXPECT_EQ(repositoryIP(c.ip), c.repository) << c.ip;
  }
}

// A port in the URL wins. Without one, https gives 443 whatever its letter case, and the other
// schemes here give 80, socks5 included.
TEST(CorsProxyRules, PortForAProxy) {
  struct Case {
    const char* url;
    const char* port;
  } cases[] = {
      {"http://proxy.example:3128", "3128"},  {"http://proxy.example", "80"},   {"HTTPS://proxy.example", "443"},
      {"https://proxy.example:8443", "8443"}, {"socks5://proxy.example", "80"},
  };
  for (const auto& c : cases) {
    auto u = base::http::parse_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(portFor(*u), c.port) << c.url;
  }
}

TEST(CorsProxyRules, CopyAllowedHeadersCopiesEveryValueOfListedNamesOnly) {
  Headers src;
  src.add("accept", "text/html");
  src.add("Accept", "application/json");
  src.add("Cookie", "a=b");
  src.add("range", "bytes=0-1");
  Headers dst;
  // The old value shows that copying replaces a listed name: "old" goes and both source values
  // arrive in order. Names are matched without regard to case, so "range" is found as "Range".
  dst.set("Accept", "old");
  dst.set("If-None-Match", "kept");
  copyAllowedHeaders(dst, &src, proxiedRequestHeaders);
  EXPECT_EQ(dst.values("Accept"), (std::vector<std::string>{"text/html", "application/json"}));
  EXPECT_EQ(dst.get("Range"), "bytes=0-1");
  EXPECT_EQ(dst.get("If-None-Match"), "kept");  // the source has none: left alone
  EXPECT_FALSE(dst.has("Cookie"));
  // A null source copies nothing and clears nothing.
  copyAllowedHeaders(dst, nullptr, proxiedRequestHeaders);
  EXPECT_EQ(dst.get("If-None-Match"), "kept");
}

TEST(CorsProxyRules, DialContextChecksEveryAddressButRegisteredProxies) {
  proxyDialer d;
  {
    // The proxies set is guarded by the dialer's mutex. The block releases the lock before
    // dialContext is called below.
    base::MutexLock lock(d.mutex);
    d.proxies = {"127.0.0.1:3128", "[::1]:8080"};
  }
  d.repositories = {"repo.example"};

  for (const char* proxy : {"127.0.0.1:3128", "[::1]:8080"}) {
    // The result has two levels. The outer one fails when the address cannot be split into host
    // and port; the inner one is the check to run on an address before connecting. An empty inner
    // function means no check, which a registered proxy needs because it may well sit on loopback,
    // as both do here.
    auto unchecked = d.dialContext(proxy);
    ASSERT_TRUE(unchecked) << proxy;
    EXPECT_FALSE(*unchecked) << proxy;
  }

  auto other = d.dialContext("LocalHost:80");
  ASSERT_TRUE(other);
  ASSERT_TRUE(*other);
  // Runs the returned check by hand with an address the name might resolve to. The refusal names
  // that address, not "LocalHost", and puts brackets round an IPv6 one so that the port stays
  // readable.
  auto loop = (*other)("127.0.0.1", 80);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "the proxy refused to connect to 127.0.0.1:80: non-public address");
  auto loop6 = (*other)("::1", 443);
  ASSERT_FALSE(loop6);
  EXPECT_EQ(loop6.error().text(), "the proxy refused to connect to [::1]:443: non-public address");
  EXPECT_FALSE((*other)("10.0.0.5", 80));
  EXPECT_TRUE((*other)("192.0.2.1", 80));

  auto repo = d.dialContext("Repo.Example:443");
  ASSERT_TRUE(repo);
  EXPECT_TRUE((*repo)("10.0.0.5", 443));
  EXPECT_FALSE((*repo)("127.0.0.1", 443));
  EXPECT_FALSE((*repo)("169.254.1.1", 443));

  auto bad = d.dialContext("no-port");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "address no-port: missing port in address");
}

TEST(CorsProxyRules, AllowURLRegistersTheEnvironmentProxy) {
  ScopedEnv env;
  // Removes proxy settings inherited from the shell that runs the tests, which would otherwise end
  // up in the set compared below.
  env.clearProxies();
  env.set("HTTPS_PROXY", "http://Proxy.Example:3128");
  env.set("HTTP_PROXY", "http://[::1]");
  env.set("NO_PROXY", "192.0.2.99");
  proxyDialer d;
  // The https target registers HTTPS_PROXY with its host in lower case. The http target registers
  // HTTP_PROXY, whose missing port becomes 80, giving "[::1]:80". The targets are literal
  // addresses, so no name lookup is needed.
  ASSERT_TRUE(d.allow("https://192.0.2.7/a"));
  ASSERT_TRUE(d.allow("http://192.0.2.8/b"));
  ASSERT_TRUE(d.allow("http://192.0.2.99/c"));  // no proxy for it: nothing registered
  base::MutexLock lock(d.mutex);
  EXPECT_EQ(d.proxies, (std::set<std::string>{"proxy.example:3128", "[::1]:80"}));
}

// Builds a failure with its detail attached and then wrapped by requestError, so the description
// has to find the detail through the wrapping. The curl code is the same for every kind; the
// expected texts therefore depend on the kind, the verify result, the certificate and the error
// text.
Error transport(base::http::TransportFailure k, std::string text, long verify = 0, std::string der = {}) {
  auto d = std::make_shared<base::http::TransportErrorDetail>();
  d->kind = k;
  d->x509_verify_result = verify;
  d->curl_code = 60;
  d->peer_leaf_der = std::move(der);
  return requestError("GET", "https://b.example/", Error(std::move(text)).with_detail(std::move(d)));
}

TEST(CorsProxyRules, DescribesWhyNoReplyCame) {
  // Locals are destroyed in reverse order, so this has to be declared before env. The other way
  // round, tzset would run while TZ is still the test's value, and later tests would keep that
  // zone.
  struct ReloadZone {
    ~ReloadZone() { tzset(); }
  } reload;  // after env has put TZ back
  ScopedEnv env;
  // In this notation "-9" means nine hours ahead of UTC. The first certificate expires on 7 March
  // at 23:30 UTC, which is 08:30 on 8 March here, so the expected text proves that the date is
  // given in local time.
  env.set("TZ", "JST-9");
  tzset();
  using F = base::http::TransportFailure;
  auto expired = fakes::upstream::issue({.not_before = 1500000000, .not_after = 1615159800});  // 2021-03-07 23:30 UTC
  auto early = fakes::upstream::issue({.not_before = 4081881600, .not_after = 4102444800});    // 2099-05-08 00:00 UTC
  // The date comes from the leaf certificate; without one, the expiry text simply ends earlier. A
  // TLS failure with verify result 0 means that the chain was accepted and the name did not match.
  // Results with no wording of their own, such as 24, quote the error text in brackets. A blocked
  // connection, or an error without any detail, gives its text unchanged.
  struct Case {
    Error err;
    const char* want;
  } cases[] = {
      {transport(F::kTimeout, "Operation timed out"), "no reply within 30 seconds"},
      {transport(F::kCancelled, "context canceled"), "the request was cancelled"},
      {transport(F::kDns, "Could not resolve host"), "the name does not resolve"},
      {transport(F::kRefused, "Connection refused"), "the connection was refused"},
      {transport(F::kNoRoute, "No route to host"), "there is no network route to it"},
      {transport(F::kTls, "expired", 10, expired.der), "its TLS certificate expired on 8 March 2021"},
      {transport(F::kTls, "expired", 10), "its TLS certificate expired"},
      {transport(F::kTls, "not yet valid", 9, early.der),
       "its TLS certificate is not valid until 8 May 2099; check the date and time of this computer"},
      {transport(F::kTls, "self-signed", 18, expired.der), "its TLS certificate is not trusted on this computer"},
      {transport(F::kTls, "no alternative name", 0, expired.der), "its TLS certificate is for another name"},
      {transport(F::kTls, "invalid CA certificate", 24, expired.der),
       "its TLS certificate was not accepted (invalid CA certificate)"},
      {transport(F::kBlocked, "the proxy refused to connect to 10.0.0.1:80: non-public address"),
       "the proxy refused to connect to 10.0.0.1:80: non-public address"},
      {requestError("GET", "http://x/", Error("too many redirects")), "too many redirects"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeUpstreamFailure(c.err), c.want) << c.err.text();
}

// ---- The route ----

// The page's side of the proxy, with the proxy variables cleared.
class CorsProxyRoute : public LauncherFixture {
 protected:
  // Clearing comes after the base set-up and before the test body, so a test sees only the proxies
  // it sets. A derived fixture that sets one has to do so after calling this.
  void SetUp() override {
    LauncherFixture::SetUp();
    env.clearProxies();
  }

  Response proxy(const std::string& method, const std::string& target, std::string body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The whole target is escaped, so its own "?" and "&" stay inside the url parameter instead of
    // becoming parameters of the route.
    auto r = base::http::make_request(method, "/zorurud/cors-proxy?url=" + base::http::query_escape(target),
                                      std::move(body));
    r.host = "127.0.0.1:8080";
    r.headers.set("Host", r.host);
    // Gets the request past the session gate. The forwarding test also relies on it being here, to
    // show that the secret is not passed upstream.
    r.headers.set("Secret", z->Secret());
    // Extra headers are added, not set: one with the name of a header above would become a second
    // value.
    for (auto& [k, v] : headers) r.headers.add(k, v);
    return serve(r);
  }
  // The launcher's database outlives a test: rows are put in and taken out.
  void TearDown() override {
    // A row left behind would keep its private host admitted for later tests. The result is
    // dropped on purpose, so a failed delete does not stop the remaining ones or the base
    // tear-down.
    for (const auto& name : stored) (void)z->Cache().database->exec("DELETE FROM deps WHERE name = ?", {name});
    LauncherFixture::TearDown();
  }
  // The address in updt is what counts here: its host becomes one that the proxy treats as an
  // update repository. The other columns are filler. The name is noted after the insert has
  // succeeded, since ASSERT_TRUE returns from this function on failure.
  void storeRepository(const std::string& name, const std::string& updt) {
    auto done = z->Cache().database->exec(
        "INSERT OR REPLACE INTO deps (name, app, logo, updt, conf, csig, time) VALUES (?, 'app', '', ?, '{}', '', 0)",
        {name, updt});
    ASSERT_TRUE(done) << done.error().text();
    stored.push_back(name);
  }

  ScopedEnv env;
  std::vector<std::string> stored;
};

TEST_F(CorsProxyRoute, RefusesAddressesOutsideThePublicInternet) {
  // The refusal quotes the host as parsed, in lower case and without brackets, then the address
  // found for it. A host may also be one plain number: 2130706433 is 127 * 16777216 + 1, which is
  // 127.0.0.1. Bad schemes, missing hosts and unreadable addresses are refused with a reason of
  // their own, without naming any address.
  struct Case {
    const char* url;
    std::string refusal;
  } cases[] = {
      {"", "only http and https addresses can be proxied"},
      {"file:///etc/passwd", "only http and https addresses can be proxied"},
      {"ftp://files.example/x", "only http and https addresses can be proxied"},
      {"javascript:alert(1)", "only http and https addresses can be proxied"},
      {"http:///nohost", "the address has no host"},
      {"http://bad host/", "parse \"http://bad host/\": invalid character \" \" in host name"},
      {"http://localhost:8080/zorurud/apps", "localhost resolves to a non-public address (127.0.0.1)"},
      {"http://LOCALHOST/", "localhost resolves to a non-public address (127.0.0.1)"},
      {"http://127.0.0.1:8080/zorurud/apps", "127.0.0.1 resolves to a non-public address (127.0.0.1)"},
      {"http://[::1]/", "::1 resolves to a non-public address (::1)"},
      {"http://169.254.169.254/latest/meta-data", "169.254.169.254 resolves to a non-public address (169.254.169.254)"},
      {"http://10.1.2.3/", "10.1.2.3 resolves to a non-public address (10.1.2.3)"},
      {"https://[::ffff:192.168.1.1]/", "::ffff:192.168.1.1 resolves to a non-public address (::ffff:192.168.1.1)"},
      {"http://0.0.0.0:8080/", "0.0.0.0 resolves to a non-public address (0.0.0.0)"},
      {"http://224.0.0.1/", "224.0.0.1 resolves to a non-public address (224.0.0.1)"},
      {"http://2130706433/", "2130706433 resolves to a non-public address (127.0.0.1)"},
  };
  for (const auto& c : cases) {
    Response resp = proxy("GET", c.url);
    EXPECT_EQ(resp.status, 403) << c.url;
    EXPECT_EQ(resp.body, "the proxy refuses this address: " + c.refusal + "\n") << c.url;
  }
  // No "url" at all reads as an empty address.
  Response none = with_key("GET", "/zorurud/cors-proxy");
  // A missing parameter gets the same answer as the first case above, an empty url.
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(none.body, "the proxy refuses this address: only http and https addresses can be proxied\n");
  // The route sits behind the session gate.
  EXPECT_EQ(serve(get("/zorurud/cors-proxy?url=http%3A%2F%2F192.0.2.10%2F")).status, 401);
}

// A loopback forward proxy that answers for the public targets itself.
base::http::Handler upstreamScript() {
  // Requests arrive in the form used towards a forward proxy, with the whole URL as target. The
  // path alone picks the answer, so the same script serves any host that a test asks for.
  return [](base::http::ResponseWriter& w, base::http::Request& r) {
    const std::string& p = r.path;
    if (p == "/manifest.json") {
      Headers& h = w.headers();
      // Mixes headers that the proxy passes on with ones that it has to drop or replace. The range
      // is consistent with the body: bytes 0-6 are the seven characters of {"v":1}.
      h.set("Content-Type", "application/json");
      h.set("Content-Range", "bytes 0-6/100");
      h.set("Accept-Ranges", "bytes");
      h.set("Cache-Control", "no-cache");
      h.set("ETag", "\"v1\"");
      h.set("Last-Modified", "Sun, 07 Mar 2027 10:00:00 GMT");
      h.set("Set-Cookie", "track=1; Path=/");
      h.set("X-Other", "not forwarded");
      h.set("Content-Security-Policy", "default-src *");
      w.write_header(206);
      (void)w.write("{\"v\":1}");
    } else if (p == "/echo") {
      w.headers().set("Content-Type", "text/plain");
      w.write_header(201);
    } else if (p.starts_with("/r/")) {
      // Counts down one redirect at a time: /r/4 leads through /r/3, /r/2 and /r/1 to /r/0, four
      // redirects and five requests in all. The Location is relative, so the proxy has to resolve
      // it against the current address.
      int left = std::atoi(p.substr(3).c_str());
      if (left == 0) {
        (void)w.write("arrived");
        return;
      }
      w.headers().set("Location", "/r/" + std::to_string(left - 1));
      w.write_header(302);
    } else if (p == "/to-private") {
      // The first address is public and passes the check; the redirect is what leads to a private
      // one.
      w.headers().set("Location", "http://10.0.0.1/secret");
      w.write_header(302);
    } else {
      w.write_header(404);
    }
  };
}

class CorsProxyThroughLoopback : public CorsProxyRoute {
 protected:
  void SetUp() override {
    CorsProxyRoute::SetUp();
    upstream = std::make_unique<LoopbackServer>(upstreamScript());
    // Has to follow the base set-up, which clears the proxy variables. The server has to exist
    // first as well, because its URL holds the port it listens on.
    env.set("HTTP_PROXY", upstream->url());
    // Nothing may reach the public address itself.
    ASSERT_EQ(base::http::proxy_for_url(std::string("http://") + kPublicHost + "/"), upstream->url());
  }
  std::string publicURL(const std::string& path) { return std::string("http://") + kPublicHost + path; }

  std::unique_ptr<LoopbackServer> upstream;
};

TEST_F(CorsProxyThroughLoopback, ForwardsHarmlessHeadersBothWaysOnly) {
  Response resp = proxy("GET", publicURL("/manifest.json?x=1"), {},
                        {{"Accept", "application/json"},
                         {"Accept-Language", "en"},
                         {"Range", "bytes=0-6"},
                         {"If-None-Match", "\"v0\""},
                         {"Cookie", "Morvane-Zorurud-Auth=stolen"},
                         {"Authorization", "Bearer secret"},
                         {"Origin", "http://127.0.0.1:8080"},
                         {"X-Custom", "1"}});
  // Stops here on another status, since the checks below would then be comparing the headers of an
  // error reply.
  ASSERT_EQ(resp.status, 206) << resp.body;
  EXPECT_EQ(resp.body, "{\"v\":1}");
  EXPECT_EQ(resp.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(resp.headers.get("Content-Range"), "bytes 0-6/100");
  EXPECT_EQ(resp.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(resp.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(resp.headers.get("ETag"), "\"v1\"");
  EXPECT_EQ(resp.headers.get("Last-Modified"), "Sun, 07 Mar 2027 10:00:00 GMT");
  EXPECT_FALSE(resp.headers.has("Set-Cookie"));
  EXPECT_FALSE(resp.headers.has("X-Other"));
  // The full list of values is compared, so this also shows that the upstream's "default-src *"
  // was replaced and not merely joined by a second value. With "sandbox", a browser gives a
  // proxied page an origin of its own, although it comes from the launcher's address.
  EXPECT_EQ(resp.headers.values("Content-Security-Policy"), std::vector<std::string>{"sandbox"});
  EXPECT_EQ(resp.headers.values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});

  auto got = upstream->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  // The absolute URL, query included, shows that the request went out through the forward proxy
  // and was not sent to the host directly.
  EXPECT_EQ(got[0].target, publicURL("/manifest.json?x=1"));
  EXPECT_EQ(got[0].headers.get("Accept"), "application/json");
  EXPECT_EQ(got[0].headers.get("Accept-Language"), "en");
  EXPECT_EQ(got[0].headers.get("Range"), "bytes=0-6");
  EXPECT_EQ(got[0].headers.get("If-None-Match"), "\"v0\"");
  // "Secret" was added by the proxy() helper, the other four by this test. None of them may leave
  // the launcher.
  for (const char* h : {"Cookie", "Authorization", "Origin", "X-Custom", "Secret"})
    EXPECT_FALSE(got[0].headers.has(h)) << h;
}

TEST_F(CorsProxyThroughLoopback, PassesMethodAndBodyOn) {
  Response resp = proxy("PUT", publicURL("/echo"), "hello there", {{"Content-Type", "text/plain"}});
  // 201 is the script's own status for this path, so it shows that the upstream's answer is passed
  // back and not replaced by 200.
  EXPECT_EQ(resp.status, 201);
  auto got = upstream->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].body, "hello there");
  EXPECT_EQ(got[0].headers.get("Content-Type"), "text/plain");
}

TEST_F(CorsProxyThroughLoopback, FollowsFourRedirectsAndRefusesTheFifthOrAPrivateTarget) {
  Response four = proxy("GET", publicURL("/r/4"));
  EXPECT_EQ(four.status, 200);
  EXPECT_EQ(four.body, "arrived");
  // The server's record is not cleared between the requests of this test, so the counts add up: 5
  // here, then 10, 11 and 13.
  EXPECT_EQ(upstream->received().size(), 5u);

  Response five = proxy("GET", publicURL("/r/5"));
  // /r/5 needs five redirects. The requests for /r/5 down to /r/1 are sent, which makes five more;
  // the last reply is the fifth redirect, and /r/0 is not asked for.
  EXPECT_EQ(five.status, 502);
  EXPECT_EQ(five.body, "Zorurud could not reach 192.0.2.10: too many redirects\n");
  EXPECT_EQ(upstream->received().size(), 10u);

  Response inside = proxy("GET", publicURL("/to-private"));
  // The status is 502 and not 403, because the address that the page asked for was allowed and the
  // failure came later. The text names that first host and then the refused one. The count grows
  // by one: the private target was not requested.
  EXPECT_EQ(inside.status, 502);
  EXPECT_EQ(inside.body, "Zorurud could not reach 192.0.2.10: 10.0.0.1 resolves to a non-public address (10.0.0.1)\n");
  EXPECT_EQ(upstream->received().size(), 11u);

  // A 302 turns a POST into a GET without its body.
  Response posted = proxy("POST", publicURL("/r/1"), "payload", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(posted.status, 200);
  auto got = upstream->received();
  // Two more requests: entry 11 is the POST to /r/1 and entry 12 the GET that follows its redirect
  // to /r/0.
  ASSERT_EQ(got.size(), 13u);
  EXPECT_EQ(got[11].method, "POST");
  EXPECT_EQ(got[11].body, "payload");
  EXPECT_EQ(got[12].method, "GET");
  EXPECT_EQ(got[12].target, publicURL("/r/0"));
  EXPECT_EQ(got[12].body, "");
}

TEST_F(CorsProxyThroughLoopback, RefusesNonPublicAddressesInEveryForm) {
  // Less usual spellings of addresses that are not public. The text shows the host as written and
  // then the parsed address in its standard form, so ::7f00:1 comes back as ::127.0.0.1.
  struct Case {
    std::string url, refusal;
  } cases[] = {
      {"http://0.0.0.1/", "0.0.0.1 resolves to a non-public address (0.0.0.1)"},
      {"http://100.64.0.1/", "100.64.0.1 resolves to a non-public address (100.64.0.1)"},
      {"http://[::7f00:1]/", "::7f00:1 resolves to a non-public address (::127.0.0.1)"},
      {"http://[64:ff9b::7f00:1]/", "64:ff9b::7f00:1 resolves to a non-public address (64:ff9b::7f00:1)"},
  };
  for (const auto& c : cases) {
    // Were the check to let it through, the request would go to the
    // loopback proxy, never to the address itself.
    ASSERT_EQ(base::http::proxy_for_url(c.url), upstream->url()) << c.url;
    Response resp = proxy("GET", c.url);
    EXPECT_EQ(resp.status, 403) << c.url;
    EXPECT_EQ(resp.body, "the proxy refuses this address: " + c.refusal + "\n") << c.url;
  }
  // An empty record shows that the refusals came before anything was sent, even to the forward
  // proxy.
  EXPECT_TRUE(upstream->received().empty());
}

TEST_F(CorsProxyThroughLoopback, UpdateRepositoryHostsMayBePrivateButNotLoopback) {
  // One repository on a private address and one on loopback. Storing the rows is enough: the
  // requests below find them without a restart of the launcher.
  storeRepository("campus", "https://10.20.30.40/manifest.json");
  storeRepository("local", "http://127.0.0.1:9/manifest.json");

  Response repo = proxy("GET", "http://10.20.30.40/manifest.json");
  // 206 is the script's answer for /manifest.json, so the private address passed the check and the
  // request went on to the loopback proxy.
  EXPECT_EQ(repo.status, 206) << repo.body;
  ASSERT_EQ(upstream->received().size(), 1u);
  EXPECT_EQ(upstream->received()[0].target, "http://10.20.30.40/manifest.json");

  Response neighbour = proxy("GET", "http://10.20.30.41/manifest.json");
  EXPECT_EQ(neighbour.status, 403);
  EXPECT_EQ(neighbour.body,
            "the proxy refuses this address: 10.20.30.41 resolves to a non-public address (10.20.30.41)\n");

  Response local = proxy("GET", "http://127.0.0.1:9/manifest.json");
  EXPECT_EQ(local.status, 403);
  EXPECT_EQ(local.body, "the proxy refuses this address: 127.0.0.1 resolves to a non-public address (127.0.0.1)\n");
  // Still the one request from the repository case; neither refusal reached the upstream.
  EXPECT_EQ(upstream->received().size(), 1u);
}

TEST_F(CorsProxyRoute, AnswersBadGatewayWhenTheProxyRefusesConnections) {
  uint16_t closed = 0;
  {
    // Port 0 lets the system pick a free port. The number is read while the listener is open, and
    // leaving the block closes it, so a later connection to that port is refused.
    auto l = base::http::Listener::listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    closed = (*l)->port();
  }
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(closed);
  env.set("HTTP_PROXY", proxyURL);
  // Confirms that the variable is in effect. Otherwise the test would try to reach the public
  // address itself.
  ASSERT_EQ(base::http::proxy_for_url("http://192.0.2.10:8081/x"), proxyURL);
  Response resp = proxy("GET", "http://192.0.2.10:8081/x");
  EXPECT_EQ(resp.status, 502);
  // The refused connection was to the forward proxy, but the text names the host and port that the
  // page asked for.
  EXPECT_EQ(resp.body, "Zorurud could not reach 192.0.2.10:8081: the connection was refused\n");
}

// ---- The exchange with a chosen dialer ----

class CorsProxyExchange : public ::testing::Test {
 protected:
  void SetUp() override { env.clearProxies(); }
  // Calls proxyThrough directly, without the launcher and so without its session gate. The dialer
  // belongs to the test, which can replace its check before the exchange starts.
  Response fetch(proxyDialer& dialer, const std::string& target) {
    auto r = base::http::make_request("GET", "/zorurud/cors-proxy?url=" + base::http::query_escape(target));
    return base::http::serve_in_process(
        [&dialer](base::http::ResponseWriter& w, base::http::Request& req) { proxyThrough(dialer, w, req); }, r);
  }
  ScopedEnv env;
};

TEST_F(CorsProxyExchange, AnAddressThatChangesAfterTheCheckIsRefusedAtConnection) {
  LoopbackServer origin([](base::http::ResponseWriter& w, base::http::Request&) { (void)w.write("reached"); });
  // The name checks out as public, then resolves to loopback when dialled.
  std::atomic<int> asked{0};
  proxyDialer dialer;
  // The post-increment makes the first call return true and later ones false: the check before the
  // request passes and the one at connection fails. The counter is atomic, so it also holds if the
  // two calls come from different threads.
  dialer.permitted = [&asked](const std::string&) { return asked++ == 0; };
  Response resp = fetch(dialer, origin.url() + "/x");
  EXPECT_EQ(resp.status, 502);
  EXPECT_EQ(resp.body, "Zorurud could not reach " + origin.host() + ": the proxy refused to connect to " +
                           origin.host() + ": non-public address\n");
  // The origin does listen and would have answered "reached", so an empty record shows that the
  // connection was not used.
  EXPECT_TRUE(origin.received().empty());
}

TEST_F(CorsProxyExchange, CopiesALargeBodyAsItArrives) {
  // The odd 17 bytes keep the size from being a multiple of the chunk: 3 MiB is 48 chunks of
  // 65536, and a 49th write carries the remaining 17. A copy that lost a short last piece would
  // show in the size.
  const std::string big(3 * 1024 * 1024 + 17, 'z');
  LoopbackServer origin([&big](base::http::ResponseWriter& w, base::http::Request&) {
    w.headers().set("Content-Type", "application/octet-stream");
    for (size_t off = 0; off < big.size(); off += 65536)
      if (!w.write(std::string_view(big).substr(off, 65536))) return;
  });
  proxyDialer dialer;
  // Admits any address; the ordinary rule would refuse the origin, which listens on loopback.
  dialer.permitted = [](const std::string&) { return true; };
  Response resp = fetch(dialer, origin.url() + "/blob");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(resp.body.size(), big.size());
  EXPECT_EQ(resp.body, big);
}

}  // namespace
}  // namespace launcher

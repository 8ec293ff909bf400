/*
 * Tests how a deployment's launcher configuration is parsed, merged with the one its backend
 * sends, and turned into a Content-Security-Policy text and a config.js script. The pure steps run
 * on JSON literals, where parsed() makes the deployment side and backend() the other side. The
 * fetching step runs against a real loopback server, whose handler notes each request target under
 * a mutex because it runs on the server's thread. A fetch that gets a reply it cannot use falls
 * back to the local configuration with only a log line, while a fetch that ends without a usable
 * reply also returns an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/http.h"
#include "base/http_client.h"
#include "base/text.h"
#include "catalogue_support.h"
#include "launcher/catalogue/launch_config_merge.h"
#include "types/launch_config.h"

namespace launcher {

using catalogue::configJavascript;
using catalogue::ContentSecurityPolicy;
using catalogue::DepConfigMerger;
using catalogue::mergeBackendConfiguration;
using catalogue::SendAsJavascriptVariable;

namespace {

using types::BackendLaunchConfig;
using types::HeaderLists;
using types::LaunchConfig;

// Reports a parse failure without ending the test and then hands back a default configuration, so
// callers can use the result directly inside an expression.
LaunchConfig parsed(std::string_view text) {
  auto c = types::ParseLaunchConfig(text);
  EXPECT_TRUE(c) << c.error().text();
  return c ? *c : LaunchConfig{};
}

BackendLaunchConfig backend(std::string_view text) {
  BackendLaunchConfig b;
  auto st = base::json::decode_text(text, b);
  EXPECT_TRUE(st) << st.error().text();
  return b;
}

// Lets two lists be compared without regard to order while still counting repeats:
// {"a","b","b","c"} does not equal {"a","b","c"}, so a merge that kept a duplicate would fail.
std::multiset<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST(LaunchConfigParse, Errors) {
  // Valid JSON that is not an object and text that is not JSON share one message prefix. A
  // well-formed object with a field of the wrong type gets the "proper structure" prefix instead.
  auto arr = types::ParseLaunchConfig("[1]");
  ASSERT_FALSE(arr);
  EXPECT_TRUE(arr.error().text().starts_with("invalid JSON object given as launcher config: ")) << arr.error().text();
  auto bad = types::ParseLaunchConfig("{oops");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("invalid JSON object given as launcher config: "));
  auto typed = types::ParseLaunchConfig(R"({"purgeKeyTimeout":"soon"})");
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().text().starts_with("launcher configuration does not have proper structure: "))
      << typed.error().text();

  // Field names match without regard to case, so BASEURL fills BaseURL. Raw keeps the four
  // top-level keys, including "nested" and "own", which have no field checked here;
  // configJavascript later depends on that.
  auto ok = parsed(R"({"BASEURL":"https://b","passwordLength":8,"nested":{"z":1,"a":[2]},"own":"x"})");
  EXPECT_EQ(ok.BaseURL, "https://b");
  EXPECT_EQ(ok.PasswordLength, 8);
  EXPECT_EQ(ok.Raw.size(), 4u);
  // Numbers in Raw are floating point even when written as integers, and object keys come out
  // sorted, whatever order the input had.
  EXPECT_TRUE(ok.Raw.at("passwordLength").is_number_float());
  EXPECT_EQ(base::json::write(ok.Raw.at("nested")), R"({"a":[2],"z":1})");
}

// The rule under test: a deployment value that is 0 or empty text gives way to the backend's, and
// a set one stays. Naming a field in "prioritize" turns this round, so the backend's value wins
// even when it is empty. A false externalView counts as set, so only "prioritize" lets the backend
// change it.
TEST(DepConfigMerger, ScalarRules) {
  struct Case {
    const char* what;
    const char* deployment;
    const char* backend;
    std::function<void(const LaunchConfig&)> check;
  } cases[] = {
      {"0 takes the backend's", R"({"passwordLength":0})", R"({"passwordLength":12})",
       [](const LaunchConfig& m) { EXPECT_EQ(m.PasswordLength, 12); }},
      {"set keeps the deployment's", R"({"passwordLength":8})", R"({"passwordLength":12})",
       [](const LaunchConfig& m) { EXPECT_EQ(m.PasswordLength, 8); }},
      {"prioritized takes the backend's", R"({"passwordLength":8})",
       R"({"passwordLength":12,"prioritize":["passwordLength"]})",
       [](const LaunchConfig& m) { EXPECT_EQ(m.PasswordLength, 12); }},
      {"prioritized empty text wins", R"({"loginLogo":"a.png"})", R"({"loginLogo":"","prioritize":["loginLogo"]})",
       [](const LaunchConfig& m) { EXPECT_EQ(m.LoginLogo, ""); }},
      {"empty text takes the backend's", R"({"mailboxUrl":""})", R"({"mailboxUrl":"https://m"})",
       [](const LaunchConfig& m) { EXPECT_EQ(m.MailboxURL, "https://m"); }},
      {"externalView false is not empty", R"({"externalView":false})", R"({"externalView":true})",
       [](const LaunchConfig& m) { EXPECT_FALSE(m.ExternalView); }},
      {"externalView prioritized", R"({"externalView":true})", R"({"externalView":false,"prioritize":["externalView"]})",
       [](const LaunchConfig& m) { EXPECT_FALSE(m.ExternalView); }},
      {"other fields stay", R"({"baseURL":"https://d","deploymentName":"d"})",
       R"({"prioritize":["baseURL","deploymentName"],"lockSessionTimeout":5})",
       [](const LaunchConfig& m) {
         // Naming baseURL and deploymentName in "prioritize" has no effect on them: the
         // deployment's values survive although the backend sends neither. lockSessionTimeout is
         // not prioritized but still arrives, because the deployment left it unset.
         EXPECT_EQ(m.BaseURL, "https://d");
         EXPECT_EQ(m.Deployment, "d");
         EXPECT_EQ(m.LockSessTimeout, 5);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(DepConfigMerger(parsed(c.deployment), backend(c.backend)));
  }
}

TEST(DepConfigMerger, HeaderMaps) {
  // Without "prioritize" the header maps are joined directive by directive. For img-src, a,b and
  // b,c give a,b,c with b once, and a directive found on one side only is taken over as it is.
  auto m = DepConfigMerger(parsed(R"({"xssHeaders":{"img-src":["a","b"],"style-src":["s"]}})"),
                           backend(R"({"xssHeaders":{"img-src":["b","c"],"font-src":["d"]}})"));
  ASSERT_TRUE(m.XSSHeaders);
  EXPECT_EQ(as_set(m.XSSHeaders->at("img-src")), (std::multiset<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m.XSSHeaders->at("font-src"), std::vector<std::string>{"d"});
  EXPECT_EQ(m.XSSHeaders->at("style-src"), std::vector<std::string>{"s"});

  // External servers join the connect-src list.
  auto ext = DepConfigMerger(parsed("{}"), backend(R"({"externalServers":{"maps":["https://m1","https://m2"]}})"));
  // Neither side has xssHeaders here, so the map exists only because the external servers needed a
  // connect-src entry.
  ASSERT_TRUE(ext.XSSHeaders);
  EXPECT_EQ(*ext.XSSHeaders, (HeaderLists{{"connect-src", {"https://m1", "https://m2"}}}));
  std::string csp = ContentSecurityPolicy(ext, "http://127.0.0.1:8080");
  // The two spaces after blob: are expected: the empty base URL is still written as a source,
  // between blob: and the bare "ws".
  EXPECT_NE(csp.find("connect-src 'self' blob:  ws https://m1 https://m2;"), std::string::npos) << csp;

  // Prioritized maps replace; an absent one leaves none.
  auto rep = DepConfigMerger(parsed(R"({"xssHeaders":{"img-src":["a"]}})"),
                             backend(R"({"prioritize":["xssHeaders","externalServers"]})"));
  EXPECT_FALSE(rep.XSSHeaders);
  EXPECT_FALSE(rep.ExternalServers);
  auto rep2 = DepConfigMerger(parsed(R"({"externalServers":{"x":["https://x"]}})"),
                              backend(R"({"prioritize":["externalServers"],"externalServers":{"y":["https://y"]}})"));
  EXPECT_EQ(*rep2.ExternalServers, (HeaderLists{{"y", {"https://y"}}}));
  EXPECT_EQ(rep2.XSSHeaders->at("connect-src"), std::vector<std::string>{"https://y"});
}

// Splits a policy into directive name and sources, so tests can compare lists without caring about
// the order of directives. A repeated name is reported as a failure, since browsers ignore the
// second occurrence of a directive and its sources would be lost.
std::map<std::string, std::vector<std::string>> directives(const std::string& csp) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& part : base::split(csp, ';')) {
    auto words = base::split(std::string(base::trim(part)), ' ');
    EXPECT_FALSE(out.count(words[0])) << "directive twice: " << words[0];
    out[words[0]] = std::vector<std::string>(words.begin() + 1, words.end());
  }
  return out;
}

TEST(ContentSecurityPolicy, Text) {
  auto c = parsed(R"({"baseURL":"https://api.example:8443","xssHeaders":{"frame-src":["https://f"],"img-src":["https://i"],"report-to":["r"]}})");
  std::string csp = ContentSecurityPolicy(c, "http://127.0.0.1:8081");
  EXPECT_EQ(csp.find(";;"), std::string::npos);
  EXPECT_FALSE(csp.ends_with("; "));
  auto d = directives(csp);
  // The base URL is listed twice, once as given and once with its WebSocket scheme: https becomes
  // wss, the port 8443 stays and a trailing slash is added. Looking up a missing directive with []
  // gives an empty list, so the comparison fails.
  EXPECT_EQ(d["connect-src"],
            (std::vector<std::string>{"'self'", "blob:", "https://api.example:8443/", "wss://api.example:8443/"}));
  // Sources from xssHeaders come after the built-in ones and before the base URL.
  EXPECT_EQ(d["img-src"], (std::vector<std::string>{"'self'", "data:", "blob:", "https://i", "https://api.example:8443/"}));
  // The second argument of ContentSecurityPolicy, the launcher's own origin, ends up last in
  // child-src. frame-src must carry the same list, although only frame-src is configured.
  EXPECT_EQ(d["child-src"].back(), "http://127.0.0.1:8081");
  EXPECT_EQ(d["frame-src"], d["child-src"]);
  EXPECT_EQ(d["report-to"], std::vector<std::string>{"r"});
  EXPECT_EQ(d["default-src"], std::vector<std::string>{"'self'"});
  EXPECT_EQ(d["script-src"], (std::vector<std::string>{"'self'", "'unsafe-eval'", "'unsafe-inline'"}));
  EXPECT_EQ(d.count("zorurud-src"), 0u);

  auto http = directives(ContentSecurityPolicy(parsed(R"({"baseURL":"http://b/"})"), "o"));
  // Plain http maps to ws, and a base URL that already ends in a slash does not get a second one.
  EXPECT_EQ(http["connect-src"], (std::vector<std::string>{"'self'", "blob:", "http://b/", "ws://b/"}));

  // An empty base gives an empty source and "ws".
  std::string empty = ContentSecurityPolicy(parsed("{}"), "o");
  EXPECT_NE(empty.find("connect-src 'self' blob:  ws;"), std::string::npos) << empty;
  EXPECT_NE(empty.find("img-src 'self' data: blob: ;"), std::string::npos) << empty;
}

// The script is built from Raw, with launcher keys laid over it. The configured appName "mine"
// gives way to the deployment name, baseUrl and regToken repeat existing values under second
// names, and wails and zorurudVersion are added.
TEST(ConfigJavascript, RawMapWithLauncherKeys) {
  auto c = parsed(R"({"appName":"mine","deploymentName":"Dep","own":{"b":2,"a":1},"big":12,"baseURL":"https://b",)"
                  R"("registrationToken":"t<&>","passwordLength":8})");
  c.PasswordLength = 99;  // merged values do not reach the script
  c.Wails = true;
  c.ZorurudVersion = "4.1.5";
  auto js = configJavascript(c);
  ASSERT_TRUE(js);
  EXPECT_EQ(*js,
            R"(var settings = {"appName":"Dep","baseURL":"https://b","baseUrl":"https://b","big":12,)"
            R"("deploymentName":"Dep","own":{"a":1,"b":2},"passwordLength":8,"regToken":"t\u003c\u0026\u003e",)"
            R"("registrationToken":"t\u003c\u0026\u003e","wails":true,"zorurudVersion":"4.1.5"};)");

  auto r = base::http::make_request("GET", "/config.js");
  auto resp = base::http::serve_in_process(
      [&c](base::http::ResponseWriter& w, base::http::Request& req) { SendAsJavascriptVariable(c, w, req); }, r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.get("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(resp.headers.get("Content-Length"), std::to_string(js->size()));
  EXPECT_EQ(resp.body, *js);
}

// A loopback backend answering /info/deployment with a scripted reply.
class Backend {
 public:
  // Port 0 lets the system choose a free port, which url() reads back. The listener is opened
  // before the thread starts, so url() is usable as soon as the constructor returns.
  explicit Backend(base::http::Handler h) : server_(std::move(h)) {
    auto l = base::http::Listener::listen("127.0.0.1", 0);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::thread([this] { (void)server_.serve(*listener_); });
  }
  // The server has to be closed before the join, because serve() would otherwise keep the thread
  // running. The join also comes before the members are destroyed, as the thread uses both server_
  // and listener_.
  ~Backend() {
    server_.close();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_->port()); }

 private:
  base::http::Server server_;
  std::unique_ptr<base::http::Listener> listener_;
  std::thread thread_;
};

TEST(MergeBackendConfiguration, RepliesAndFailures) {
  std::string last_target;
  std::mutex mu;
  // Builds a handler that outlives this call, so status and body are captured by value. The mutex
  // and last_target are captured by reference, because the test reads them after the request.
  auto reply = [&](int status, std::string body) {
    return [&, status, body](base::http::ResponseWriter& w, base::http::Request& r) {
      {
        std::lock_guard lock(mu);
        last_target = r.target;
      }
      w.write_header(status);
      (void)w.write(body);
    };
  };
  // Proxy settings from the environment are ignored, so that a proxy on the machine cannot catch
  // the loopback requests.
  base::http::Client client({.timeout = std::chrono::seconds(10), .proxy_from_environment = false});
  // The last case is well-formed JSON, but its padding alone is 1 << 20 characters, so the whole
  // body passes 1 MiB. It is reported as invalid JSON and not merged.
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool merged;
    const char* log;
  } cases[] = {
      {"valid", 200, R"({"passwordLength":12,"updateURL":"https://u"})", true,
       "Deployment configuration obtained from the backend."},
      {"not found", 404, "{}", false,
       "The backend answered the deployment configuration request with 404 Not Found; using the local deployment "
       "configuration."},
      {"HTML", 200, "<html></html>", false, "The backend deployment configuration is not valid JSON ("},
      {"longer than 1 MiB", 200, R"({"passwordLength":12,"x":")" + std::string(1 << 20, 'a') + R"("})", false,
       "The backend deployment configuration is not valid JSON ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Backend b(reply(c.status, c.body));
    auto d = parsed(R"({"baseURL":")" + b.url() + R"(","registrationToken":"a&b c","passwordLength":0})");
    testing::LogCapture log;
    auto m = mergeBackendConfiguration(client, d);
    // A reply that cannot be used, such as the 404 or the HTML page, is not an error: the local
    // configuration comes back and only the log tells why. passwordLength is 0 locally, so a merge
    // shows as 12 and a fallback as 0.
    EXPECT_FALSE(m.error);
    EXPECT_EQ(m.backend.has_value(), c.merged);
    EXPECT_EQ(m.config.PasswordLength, c.merged ? 12 : 0);
    if (c.merged) {
      EXPECT_EQ(m.backend->UpdateURL, "https://u");
    }
    EXPECT_TRUE(log.contains(c.log)) << (log.lines().empty() ? "" : log.lines().back());
    std::lock_guard lock(mu);
    // The token is encoded as a query value: in "a&b c" the & becomes %26, so it cannot start
    // another parameter, and the space becomes +.
    EXPECT_EQ(last_target, "/info/deployment?token=a%26b+c");
  }

  // No reply at all: the error comes back, without the token in its text.
  auto l = base::http::Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  std::string dead = "http://127.0.0.1:" + std::to_string((*l)->port());
  l->reset();
  auto d = parsed(R"({"baseURL":")" + dead + R"(","registrationToken":"secret-token"})");
  testing::LogCapture log;
  auto m = mergeBackendConfiguration(client, d);
  ASSERT_TRUE(m.error);
  EXPECT_FALSE(m.backend);
  EXPECT_EQ(m.error->text().find("secret-token"), std::string::npos) << m.error->text();
  EXPECT_TRUE(log.contains("Could not get the deployment configuration from the backend ("));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

// A backend that moves its deployment information (to https, to a new
// path) is followed there; a redirect loop ends at the usual bound as a
// failure without a reply, its text free of the token.
TEST(MergeBackendConfiguration, FollowsRedirectsWithinTheUsualBound) {
  // Declared before the backend, so they are destroyed after it: its destructor joins the server
  // thread while the mutex and the list still exist.
  std::mutex mu;
  std::vector<std::string> seen;
  Backend b([&](base::http::ResponseWriter& w, base::http::Request& r) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.target);
    }
    if (r.path == "/info/deployment") {
      base::http::redirect(w, r, "/moved/deployment?" + r.raw_query, 301);
    } else if (r.path == "/moved/deployment") {
      w.write_header(200);
      (void)w.write(R"({"passwordLength":12})");
    } else {
      base::http::redirect(w, r, r.target, 302);  // every /loop address to itself
    }
  });
  base::http::Client client({.timeout = std::chrono::seconds(10), .proxy_from_environment = false});

  testing::LogCapture log;
  auto moved = mergeBackendConfiguration(client, parsed(R"({"baseURL":")" + b.url() + R"(","registrationToken":"tok"})"));
  EXPECT_FALSE(moved.error);
  ASSERT_TRUE(moved.backend);
  EXPECT_EQ(moved.config.PasswordLength, 12);
  EXPECT_TRUE(log.contains("Deployment configuration obtained from the backend."));
  {
    std::lock_guard lock(mu);
    // The redirect target carries the query on, so the token reaches the new path as well. The
    // list is then cleared to count the loop's requests alone.
    EXPECT_EQ(seen, (std::vector<std::string>{"/info/deployment?token=tok", "/moved/deployment?token=tok"}));
    seen.clear();
  }

  // The base URL's own path is kept in front of /info/deployment, so the request misses the first
  // two branches of the handler and is redirected to itself.
  auto loop = mergeBackendConfiguration(
      client, parsed(R"({"baseURL":")" + b.url() + R"(/loop","registrationToken":"secret-token"})"));
  ASSERT_TRUE(loop.error);
  EXPECT_FALSE(loop.backend);
  EXPECT_EQ(loop.error->text(), "stopped after 10 redirects");
  std::lock_guard lock(mu);
  // The bound counts requests: the first one and nine followed redirects make ten, and the tenth
  // redirect reply is not followed.
  EXPECT_EQ(seen.size(), 10u);
}

}  // namespace
}  // namespace launcher

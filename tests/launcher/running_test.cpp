#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "catalogue_support.h"
#include "fakes/backend/fake_backend.h"
#include "fakes/upstream/test_pki.h"
#include "fakes/upstream/tls_server.h"
#include "launcher/app/app_server.h"
#include "launcher_fixture.h"
#include "support/wait.h"

namespace launcher {

using app::isHashedAsset;

namespace {

namespace fs = std::filesystem;
using testing::bundleOf;
using testing::deploymentOf;
using testing::zipOf;

class RunningTest : public LauncherFixture {
 protected:
  void SetUp() override {
    LauncherFixture::SetUp();
    if (!z) return;
    clearCatalogue();
    auto b = fakes::FakeBackend::start();
    ASSERT_TRUE(b) << b.error().text();
    backend = std::move(*b);
  }
  void TearDown() override {
    if (z) (void)with_key("DELETE", "/zorurud/running");
    LauncherFixture::TearDown();
  }

  // Installs app 1.2.3 and deployment "dep" whose backend is the fake
  // (or base_url when given).
  void install(const std::vector<signer::ZipItem>& files, std::string base_url = {}) {
    if (base_url.empty()) base_url = backend->http_url();
    const auto& pki = *::signer::testing::testPKI();
    ASSERT_EQ(with_key("POST", "/zorurud/apps", bundleOf("app", "1.2.3", zipOf(files))).status, 201);
    std::string config = R"({"applicationName":"app","deploymentName":"dep","logoAddress":"https://logo.example/a.png",)"
                         R"("baseURL":")" + base_url + R"(","registrationToken":"tok"})";
    ASSERT_EQ(with_key("POST", "/zorurud/deployments", deploymentOf(config, pki.root, "")).status, 201);
  }
  base::http::Response launch(const std::string& body =
                                  R"({"application":"app","deployment":"dep","version":{"maj":1,"min":2,"pat":3}})") {
    return with_key("POST", "/zorurud/running", body);
  }
  std::vector<signer::ZipItem> files() {
    auto items = testing::simpleApp();
    items.push_back({.name = "main.0123abcd.js", .data = "hashed", .dos_date = items[0].dos_date, .dos_time = items[0].dos_time});
    items.push_back({.name = "main.0123abc.js", .data = "short", .dos_date = items[0].dos_date, .dos_time = items[0].dos_time});
    return items;
  }

  std::unique_ptr<fakes::FakeBackend> backend;
};

TEST_F(RunningTest, LaunchServeAndStop) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  install(files());
  EXPECT_EQ(with_key("GET", "/zorurud/running").body, "{}");
  EXPECT_EQ(with_key("DELETE", "/zorurud/running").status, 412);

  auto launched = launch();
  ASSERT_EQ(launched.status, 200) << launched.body;
  const std::string active =
      R"({"application":"app","deployment":"dep","logoURL":"https://logo.example/a.png","version":{"maj":1,"min":2,"pat":3},"address":"http://127.0.0.1:8080"})";
  EXPECT_EQ(launched.body, active);
  EXPECT_EQ(with_key("GET", "/zorurud/running").body, active);
  EXPECT_EQ(launch().status, 409);
  EXPECT_EQ(launch().body, "Application already running.");

  // The application's own files, with its headers.
  auto index = with_key("GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>app</html>");
  EXPECT_EQ(index.headers.values("Cache-Control"), (std::vector<std::string>{"no-cache", "no-store", "must-revalidate"}));
  EXPECT_FALSE(index.headers.get("Content-Security-Policy").empty());
  auto hashed = with_key("GET", "/main.0123abcd.js");
  EXPECT_EQ(hashed.body, "hashed");
  EXPECT_EQ(hashed.headers.values("Cache-Control"), (std::vector<std::string>{"public, max-age=31536000, immutable"}));
  EXPECT_EQ(with_key("GET", "/main.0123abc.js").headers.values("Cache-Control").size(), 3u);
  auto missing = with_key("GET", "/gone.0123abcd.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.values("Cache-Control").size(), 3u);
  EXPECT_FALSE(missing.headers.get("Content-Security-Policy").empty());

  auto config = with_key("GET", "/config.js");
  EXPECT_EQ(config.status, 200);
  EXPECT_NE(config.body.find("\"zorurudVersion\":\"4.1.5\""), std::string::npos) << config.body;
  EXPECT_NE(config.body.find("\"appName\":\"dep\""), std::string::npos) << config.body;

  // Routes the later services fill in, and methods that fall through.
  auto drives = with_key("GET", "/proxy/drives");
  EXPECT_EQ(drives.status, 424);
  EXPECT_EQ(drives.body, "no local VM server available\n");
  EXPECT_EQ(with_key("PUT", "/proxy/drive").status, 404);
  EXPECT_EQ(with_key("POST", "/proxy/drives").status, 404);

  auto stopped = with_key("DELETE", "/zorurud/running");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "Successfully shut down application!");
  EXPECT_EQ(with_key("GET", "/zorurud/running").body, "{}");
  EXPECT_EQ(launch().status, 200);  // a new run after a stop
}

// The page asks for the running application every 2 s: a steady answer
// adds no line to the log, a changed one does. Other routes log each call.
TEST_F(RunningTest, ThePollIsLoggedWhenItsAnswerChanges) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  install(files());
  testing::LogCapture log;
  auto count = [&](std::string_view line) {
    auto lines = log.lines();
    return std::count(lines.begin(), lines.end(), line);
  };
  constexpr std::string_view kPoll = "Method: GET URI: /zorurud/running";
  auto poll = [&](int times) {
    for (int i = 0; i < times; ++i) EXPECT_EQ(with_key("GET", "/zorurud/running").status, 200);
  };
  poll(3);
  EXPECT_EQ(count(kPoll), 1);
  ASSERT_EQ(launch().status, 200);
  poll(3);
  EXPECT_EQ(count(kPoll), 2);
  ASSERT_EQ(with_key("DELETE", "/zorurud/running").status, 200);
  poll(2);
  EXPECT_EQ(count(kPoll), 3);
  EXPECT_EQ(count("Method: POST URI: /zorurud/running"), 1);
  EXPECT_EQ(count("Method: DELETE URI: /zorurud/running"), 1);

  for (int i = 0; i < 2; ++i) EXPECT_EQ(with_key("GET", "/zorurud/info").status, 200);
  EXPECT_EQ(count("Method: GET URI: /zorurud/info"), 2);
}

TEST_F(RunningTest, FailedLaunchesLeaveNothingRunning) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  install(files());
  struct Case {
    const char* name;
    const char* body;
    int status;
    const char* reply;
  } cases[] = {
      {"empty body", "", 400, "Bad request (EOF)."},
      {"unknown version", R"({"application":"app","deployment":"dep","version":{"maj":9}})", 404,
       "The requested application is either missing or obstructed. Please reinstall."},
      {"unknown deployment", R"({"application":"app","deployment":"nope","version":{"maj":1,"min":2,"pat":3}})", 404,
       "The deployment you specified was not found. Try reinstalling it."},
  };
  for (const auto& c : cases) {
    auto r = launch(c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    EXPECT_EQ(with_key("GET", "/zorurud/running").body, "{}") << c.name;
  }

  // An altered bundle file is refused as tampered with.
  for (const auto& e : fs::directory_iterator(z->Cache().Directory)) {
    if (e.path().extension() != ".szip") continue;
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-1, std::ios::end);
    f.put('!');
  }
  auto tampered = launch();
  EXPECT_EQ(tampered.status, 401);
  EXPECT_EQ(tampered.body, "Application has been tampered with. Please reinstall.");
  EXPECT_EQ(launch().status, 401);  // not left busy
}

TEST_F(RunningTest, BackendFailureStillLaunchesWithStoredConfiguration) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  install(files());
  ASSERT_TRUE(backend->add_rule(base::json::parse(R"({"method":"GET","path":"/info/deployment","responses":[{"status":500}]})").value()));
  auto r = launch();
  EXPECT_EQ(r.status, 200) << r.body;
}

// Only a certificate that has expired, is not yet valid or names another
// host refuses a launch; one this computer merely does not trust does not.
TEST_F(RunningTest, BackendCertificateRules) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  using fakes::upstream::issue;
  const int64_t now = std::time(nullptr);
  auto ca = issue({.common_name = "test ca", .not_before = now - 86400, .not_after = now + 86400, .ca = true});
  auto expired = issue({.common_name = "127.0.0.1", .ip_addresses = {"127.0.0.1"}, .not_before = now - 3 * 86400,
                        .not_after = now - 2 * 86400},
                       &ca);
  auto ca_file = (fs::path(TestAppData()) / "test-ca.pem").string();
  ASSERT_TRUE(base::write_file(ca_file, ca.cert_pem));
  const char* saved = std::getenv("SSL_CERT_FILE");
  std::string saved_value = saved ? saved : "";
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);

  fakes::upstream::TlsServer server(expired.cert_pem, expired.key_pem);
  std::string address = "https://127.0.0.1:" + std::to_string(server.port());
  install(files(), address);
  auto refused = launch();
  EXPECT_EQ(refused.status, 502);
  EXPECT_NE(refused.body.find("The security certificate of 127.0.0.1:" + std::to_string(server.port()) + " expired on"),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(with_key("GET", "/zorurud/running").body, "{}");

  // Not trusted here (a self-signed certificate outside the store): launches.
  auto self_signed = issue({.common_name = "127.0.0.1", .ip_addresses = {"127.0.0.1"}, .not_before = now - 86400,
                            .not_after = now + 86400});
  fakes::upstream::TlsServer untrusted(self_signed.cert_pem, self_signed.key_pem);
  clearCatalogue();
  install(files(), "https://127.0.0.1:" + std::to_string(untrusted.port()));
  EXPECT_EQ(launch().status, 200);

  if (saved) ::setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
}

TEST_F(RunningTest, BusyWhileALaunchWaitsForTheBackend) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  install(files());
  ASSERT_TRUE(backend->add_rule(base::json::parse(
      R"({"method":"GET","path":"/info/deployment","responses":[{"status":200,"json":{},"delay_ms":5000}]})").value()));
  auto first = std::async(std::launch::async, [this] { return launch(); });
  // Once the first launch waits for the backend it holds the busy flag; the
  // backend's 5 s leave a loaded machine room for the two calls below.
  auto asked = [&] {
    auto reqs = backend->requests();
    if (reqs)
      for (const auto& r : *reqs)
        if (r.path == "/info/deployment") return true;
    return false;
  };
  ASSERT_TRUE(test_support::waitUntil(asked));
  auto second = launch();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "Application already running.");
  auto stop = with_key("DELETE", "/zorurud/running");
  EXPECT_EQ(stop.status, 409);
  EXPECT_EQ(stop.body, "An application is being launched or stopped; try again.\n");
  EXPECT_EQ(first.get().status, 200);
}

TEST(HashedAsset, Pattern) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {{"/a/main.0123abcd.js", true},  {"/x.0123abcdef99.woff2", true}, {"/main.0123abc.js", false},
               {"/main.0123ABCD.js", false}, {"/main.js", false},             {"/main.0123abcd.exe", false}};
  for (const auto& c : cases) EXPECT_EQ(isHashedAsset(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace launcher

// The tunnel routes of a launched application, over the real manager,
// against the independent peer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "catalogue_support.h"
#include "fakes/backend/fake_backend.h"
#include "fakes/tunnel/peer_process.h"
#include "launcher/app/app_server.h"
#include "launcher_fixture.h"
#include "ravelline/socket.h"

namespace launcher {

using app::proxy::NewTunnelManager;
using app::proxy::TunnelManager;
using app::proxy::TunnelManagerFactory;

namespace {

using namespace std::chrono_literals;

std::string roundTrip(uint16_t port, const std::string& text) {
  auto fd = ravelline::dial_tcp("127.0.0.1", port, 2s);
  if (!fd) return "dial: " + fd.error().text();
  ravelline::LocalConn conn(*fd);
  if (!conn.WriteAll(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))) return "write failed";
  std::string got;
  std::vector<uint8_t> buf(256);
  while (got.size() < text.size()) {
    auto n = conn.Read(buf);
    if (!n) return "read: " + n.error().text();
    got.append(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  return got;
}

class TunnelRoutesTest : public LauncherFixture {
 protected:
  Options launcherOptions() override {
    auto o = LauncherFixture::launcherOptions();
    o.tunnel_manager = managerFactory;
    return o;
  }
  void SetUp() override {
    if (!::signer::testing::testPKI()) GTEST_SKIP() << "the build's root has no key";
    LauncherFixture::SetUp();
    ASSERT_TRUE(z);
    clearCatalogue();
    auto b = fakes::FakeBackend::start();
    ASSERT_TRUE(b) << b.error().text();
    backend = std::move(*b);
    const auto& pki = *::signer::testing::testPKI();
    ASSERT_EQ(with_key("POST", "/zorurud/apps", testing::bundleOf("app", "1.2.3", testing::zipOf(testing::simpleApp()))).status, 201);
    std::string config = R"({"applicationName":"app","deploymentName":"dep","logoAddress":"https://logo.example/a.png",)"
                         R"("baseURL":")" + backend->http_url() + R"(","registrationToken":"tok"})";
    ASSERT_EQ(with_key("POST", "/zorurud/deployments", testing::deploymentOf(config, pki.root, "")).status, 201);
    auto p = fakes::TunnelPeerProcess::start();
    ASSERT_TRUE(p) << p.error().text();
    peer = std::move(*p);
  }
  void TearDown() override {
    if (z) (void)with_key("DELETE", "/zorurud/running");
    LauncherFixture::TearDown();
  }
  // Launches the application and lets the peer trust the run's certificate.
  void launch() {
    auto launched = with_key("POST", "/zorurud/running",
                             R"({"application":"app","deployment":"dep","version":{"maj":1,"min":2,"pat":3}})");
    ASSERT_EQ(launched.status, 200) << launched.body;
    auto cert = with_key("GET", "/proxy/tunnel/certificate");
    ASSERT_EQ(cert.status, 200);
    ASSERT_TRUE(peer->trust(cert.body));
  }
  std::string forwardBody(const std::string& ports, const std::string& pem) {
    return R"({"id":"vm1","host":")" + peer->address() + R"(","certificatePEM":)" + base::json::write(pem) +
           R"(,"ports":)" + ports + "}";
  }
  std::string echoPort() { return std::to_string(peer->echo_port()); }
  uint16_t localOf(const base::http::Response& r) {
    return base::json::parse(r.body).value()["ports"][0]["local"].get<uint16_t>();
  }

  TunnelManagerFactory managerFactory;
  std::unique_ptr<fakes::FakeBackend> backend;
  std::unique_ptr<fakes::TunnelPeerProcess> peer;
};

void expectJSON(const base::http::Response& r, const std::string& body) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(TunnelRoutesTest, ForwardCarriesBytesAndStopEndsPortsThenTheTunnel) {
  launch();
  auto first = with_key("POST", "/proxy/tunnel/forward", forwardBody("[" + echoPort() + "]", peer->trust_pem()));
  ASSERT_EQ(first.status, 200) << first.body;
  auto local = localOf(first);
  const std::string ports = R"([{"local":)" + std::to_string(local) + R"(,"remote":)" + echoPort() + "}]";
  expectJSON(first, R"({"id":"vm1","ports":)" + ports + R"(,"forwardErrors":null})");
  EXPECT_EQ(roundTrip(local, "through the tunnel"), "through the tunnel");

  // The same port again: the tunnel and its local port are reused.
  EXPECT_EQ(with_key("POST", "/proxy/tunnel/forward", forwardBody("[" + echoPort() + "]", "")).body, first.body);
  EXPECT_EQ(peer->connections(), 1);
  expectJSON(with_key("GET", "/proxy/tunnel/info?id=vm1"), R"({"id":"vm1","active":true,"ports":)" + ports + "}");
  expectJSON(with_key("GET", "/proxy/tunnel/info"), R"([{"id":"vm1","active":true,"ports":)" + ports + "}]");

  expectJSON(with_key("POST", "/proxy/tunnel/stop", R"({"id":"vm1","ports":[)" + echoPort() + "]}"),
             R"({"id":"vm1","active":true,"ports":[]})");
  EXPECT_EQ(roundTrip(local, "x").rfind("dial: ", 0), 0u);

  // The peer answers TunnelClosing by closing. When that ends Serve before
  // Close runs, the library reports the closed connection, as the tunnel
  // manager's own tests accept; the tunnel is down either way.
  auto stopped = with_key("POST", "/proxy/tunnel/stop", R"({"id":"vm1"})");
  if (stopped.status == 500) {
    EXPECT_EQ(stopped.body, R"({"code":"","error":"use of closed network connection"})");
  } else {
    expectJSON(stopped, R"({"id":"vm1","active":false,"ports":[]})");
  }
  EXPECT_TRUE(peer->saw_closing(0));
  expectJSON(with_key("POST", "/proxy/tunnel/stop", R"({"id":"vm2"})"), R"({"id":"vm2","active":false,"ports":null})");
}

TEST_F(TunnelRoutesTest, RunsKeepTheirTunnelsApart) {
  launch();
  auto bad = with_key("POST", "/proxy/tunnel/forward", forwardBody("[]", "not a certificate"));
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, R"({"code":"","error":"failed to connect to VM: Invalid host certificate: failed to decode PEM block"})");

  expectJSON(with_key("POST", "/proxy/tunnel/forward", forwardBody("[]", peer->trust_pem())),
             R"({"id":"vm1","ports":null,"forwardErrors":null})");
  expectJSON(with_key("GET", "/proxy/tunnel/info?id=vm1"), R"({"id":"vm1","active":true,"ports":[]})");
  auto forwarded = with_key("POST", "/proxy/tunnel/forward", forwardBody("[" + echoPort() + "]", ""));
  auto local = localOf(forwarded);
  // Once bytes went through, the version exchange is over.
  EXPECT_EQ(roundTrip(local, "up"), "up");
  auto firstCert = with_key("GET", "/proxy/tunnel/certificate").body;

  // Stopping the application closes its tunnels.
  ASSERT_EQ(with_key("DELETE", "/zorurud/running").status, 200);
  EXPECT_TRUE(peer->saw_closing(0));
  EXPECT_EQ(roundTrip(local, "x").rfind("dial: ", 0), 0u);

  launch();
  EXPECT_NE(with_key("GET", "/proxy/tunnel/certificate").body, firstCert);
  expectJSON(with_key("GET", "/proxy/tunnel/info"), "[]");
}

TEST_F(TunnelRoutesTest, DirectAsksTheBackendForTheEndpoint) {
  ASSERT_TRUE(backend->configure({{"generic", true}}));
  launch();
  auto colon = peer->address().rfind(':');
  ASSERT_TRUE(backend->configure(
      {{"proxy_registration",
        {{"address", {{"host", "127.0.0.1"}, {"port", std::stoi(peer->address().substr(colon + 1))}}}, {"expires", 0}}}}));
  auto r = with_key("POST", "/proxy/tunnel/direct",
                    R"({"id":"vm/1","url":")" + backend->http_url() + R"(","secret":"sess-1","certificatePEM":)" +
                        base::json::write(peer->trust_pem()) + R"(,"ports":[)" + echoPort() + "]}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(roundTrip(localOf(r), "direct"), "direct");
  auto seen = backend->requests();
  ASSERT_TRUE(seen);
  std::vector<fakes::RecordedRequest> proxied;
  for (const auto& q : *seen)
    if (q.path.starts_with("/vm/")) proxied.push_back(q);
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_EQ(proxied[0].method, "POST");
  EXPECT_EQ(proxied[0].target, "/vm/machines/vm%2F1/proxy");
  EXPECT_EQ(proxied[0].cookie, "MV_AUTH=sess-1");
  EXPECT_EQ(proxied[0].body, "");
}

// The first run's manager cannot make its identity; the next one can.
class TunnelManagerFailureTest : public TunnelRoutesTest {
 protected:
  TunnelManagerFailureTest() {
    managerFactory = [made = std::make_shared<int>(0)]() -> base::Result<std::unique_ptr<TunnelManager>> {
      if ((*made)++ == 0) return base::fail("failed to generate client certificate: no entropy");
      return NewTunnelManager();
    };
  }
};

TEST_F(TunnelManagerFailureTest, FailsTheLaunchAndUsesItsRunNumber) {
  auto failed = with_key("POST", "/zorurud/running",
                         R"({"application":"app","deployment":"dep","version":{"maj":1,"min":2,"pat":3}})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            "An unknown error occurred during application launch: failed to initialize TLS tunnel manager: failed to "
            "generate client certificate: no entropy\n");
  launch();
  ASSERT_TRUE(z->RunningApp());
  EXPECT_EQ(z->RunningApp()->id, 1u);
}

}  // namespace
}  // namespace launcher

// The tunnel routes over the real manager, against the independent peer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "fakes/tunnel/peer_process.h"
#include "launcher/tunnel_api.h"
#include "ravelline/socket.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;

class TunnelRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = NewTunnelManager();
    ASSERT_TRUE(m) << m.error().text();
    api = std::make_unique<TunnelAPI>(std::move(*m));
    auto p = fakes::TunnelPeerProcess::start();
    ASSERT_TRUE(p) << p.error().text();
    peer = std::move(*p);
    auto cert = route("GET", "/proxy/tunnel/certificate");
    ASSERT_EQ(cert.status, 200);
    ASSERT_TRUE(peer->trust(cert.body));
  }
  void TearDown() override {
    if (api) api->stop();
  }

  base::http::Response route(const std::string& method, const std::string& target, std::string body = {}) {
    auto r = base::http::make_request(method, target, std::move(body));
    auto handler = [&](base::http::ResponseWriter& w, base::http::Request& req) {
      if (req.path == "/proxy/tunnel/certificate") api->handleGetTunnelCert(w, req);
      else if (req.path == "/proxy/tunnel/info") api->handleGetTunnelInfo(w, req);
      else if (req.path == "/proxy/tunnel/forward") api->handleTunnelZorurud(w, req);
      else if (req.path == "/proxy/tunnel/stop") api->handleTunnelClose(w, req);
    };
    return base::http::serve_in_process(handler, r);
  }
  std::string forwardBody(const std::string& ports, const std::string& pem) {
    return R"({"id":"vm1","host":")" + peer->address() + R"(","certificatePEM":)" + base::json::write(pem) +
           R"(,"ports":)" + ports + "}";
  }
  std::string echoPort() { return std::to_string(peer->echo_port()); }

  std::unique_ptr<TunnelAPI> api;
  std::unique_ptr<fakes::TunnelPeerProcess> peer;
};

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

TEST_F(TunnelRoutesTest, ForwardCarriesBytesAndStopEndsPortsThenTheTunnel) {
  auto first = route("POST", "/proxy/tunnel/forward", forwardBody("[" + echoPort() + "]", peer->trust_pem()));
  ASSERT_EQ(first.status, 200) << first.body;
  auto local = base::json::parse(first.body).value()["ports"][0]["local"].get<uint16_t>();
  const std::string ports = R"([{"local":)" + std::to_string(local) + R"(,"remote":)" + echoPort() + "}]";
  EXPECT_EQ(first.body, R"({"id":"vm1","ports":)" + ports + R"(,"forwardErrors":null})");
  EXPECT_EQ(roundTrip(local, "through the tunnel"), "through the tunnel");

  // The same port again: the tunnel and its local port are reused.
  EXPECT_EQ(route("POST", "/proxy/tunnel/forward", forwardBody("[" + echoPort() + "]", "")).body, first.body);
  EXPECT_EQ(peer->connections(), 1);
  EXPECT_EQ(route("GET", "/proxy/tunnel/info?id=vm1").body, R"({"id":"vm1","active":true,"ports":)" + ports + "}");
  EXPECT_EQ(route("GET", "/proxy/tunnel/info").body, R"([{"id":"vm1","active":true,"ports":)" + ports + "}]");

  auto stopped = route("POST", "/proxy/tunnel/stop", R"({"id":"vm1","ports":[)" + echoPort() + "]}");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, R"({"id":"vm1","active":true,"ports":[]})");
  EXPECT_EQ(roundTrip(local, "x").rfind("dial: ", 0), 0u);

  auto closed = route("POST", "/proxy/tunnel/stop", R"({"id":"vm1"})");
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.body, R"({"id":"vm1","active":false,"ports":[]})");
  EXPECT_TRUE(peer->saw_closing(0));
  EXPECT_EQ(route("POST", "/proxy/tunnel/stop", R"({"id":"vm2"})").body, R"({"id":"vm2","active":false,"ports":null})");
}

TEST_F(TunnelRoutesTest, ForwardWithoutPortsOpensTheTunnel) {
  auto bad = route("POST", "/proxy/tunnel/forward", forwardBody("[]", "not a certificate"));
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, R"({"code":"","error":"failed to connect to VM: Invalid host certificate: failed to decode PEM block"})");

  auto opened = route("POST", "/proxy/tunnel/forward", forwardBody("[]", peer->trust_pem()));
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(opened.body, R"({"id":"vm1","ports":null,"forwardErrors":null})");
  EXPECT_EQ(route("GET", "/proxy/tunnel/info?id=vm1").body, R"({"id":"vm1","active":true,"ports":[]})");

  // The run's stop closes the tunnel (once it carried bytes, so the
  // version exchange is over), and the manager takes no more.
  auto forwarded = route("POST", "/proxy/tunnel/forward", forwardBody("[" + echoPort() + "]", ""));
  auto local = base::json::parse(forwarded.body).value()["ports"][0]["local"].get<uint16_t>();
  EXPECT_EQ(roundTrip(local, "up"), "up");
  api->stop();
  EXPECT_TRUE(peer->saw_closing(0));
  EXPECT_EQ(route("POST", "/proxy/tunnel/forward", forwardBody("[]", peer->trust_pem())).body,
            R"({"code":"","error":"failed to connect to VM: Application shut down"})");
}

}  // namespace
}  // namespace launcher

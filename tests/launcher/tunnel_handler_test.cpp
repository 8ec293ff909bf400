#include "launcher/app/proxy/tunnel_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "catalogue_support.h"
#include "fakes/backend/fake_backend.h"

namespace launcher {

using app::proxy::TunnelHandler;
using app::proxy::TunnelManager;
using app::proxy::TunnelPorts;

namespace {

// Ports listed in failing fail; the others get remote + 1000.
class FakePorts : public TunnelPorts {
 public:
  base::Result<uint16_t> Forward(uint16_t remote) override {
    if (failing.count(remote)) return base::fail(failing.at(remote));
    return static_cast<uint16_t>(remote + 1000);
  }
  std::map<uint16_t, std::string> failing;
};

class FakeManager : public TunnelManager {
 public:
  std::string CertificatePEM() const override { return "-----BEGIN CERTIFICATE-----\nrun\n-----END CERTIFICATE-----\n"; }
  tunnel::Info GetInfo(const std::string& vm_id) const override { return {vm_id, false, std::nullopt}; }
  std::vector<tunnel::Info> GetAllInfos() const override {
    return {{"vm1", true, std::vector<tunnel::ForwardedPort>{{1022, 22}}}};
  }
  base::Result<std::shared_ptr<TunnelPorts>> Zorurud(const std::string& vm_id, const std::string& address,
                                                     std::string_view pem) override {
    std::lock_guard lock(mu);
    connects.push_back(vm_id + " " + address + " " + std::string(pem));
    if (!connectError.empty()) return base::fail(connectError);
    return std::shared_ptr<TunnelPorts>(ports);
  }
  base::Result<tunnel::Info> Close(const std::string& vm_id, const std::vector<uint16_t>& remote_ports) override {
    if (!closeError.empty()) return base::fail(closeError);
    std::string list;
    for (auto p : remote_ports) list += std::to_string(p) + " ";
    closes.push_back(vm_id + " " + list);
    return tunnel::Info{vm_id, true, std::vector<tunnel::ForwardedPort>{}};
  }
  base::Status CloseAll() override {
    ++closeAlls;
    return base::fail("close: broken pipe");
  }

  std::mutex mu;
  std::vector<std::string> connects;
  std::vector<std::string> closes;
  std::string connectError, closeError;
  int closeAlls = 0;
  std::shared_ptr<FakePorts> ports = std::make_shared<FakePorts>();
};

class TunnelHandlerTest : public ::testing::Test {
 protected:
  TunnelHandlerTest() {
    auto m = std::make_shared<FakeManager>();
    manager = m.get();
    api = std::make_unique<TunnelHandler>(std::move(m));
  }
  base::http::Response call(void (TunnelHandler::*handler)(base::http::ResponseWriter&, base::http::Request&),
                            const std::string& method, const std::string& target, std::string body = {}) {
    auto r = base::http::make_request(method, target, std::move(body));
    return base::http::serve_in_process([&](auto& w, auto& req) { (api.get()->*handler)(w, req); }, r);
  }
  base::http::Response forward(const std::string& body) { return call(&TunnelHandler::handleTunnelZorurud, "POST", "/proxy/tunnel/forward", body); }
  base::http::Response direct(const std::string& body) { return call(&TunnelHandler::handleTunnelDirect, "POST", "/proxy/tunnel/direct", body); }

  FakeManager* manager = nullptr;
  std::unique_ptr<TunnelHandler> api;
};

void expectJSON(const base::http::Response& r, int status, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(body.size()));
}

TEST_F(TunnelHandlerTest, CertificateAndInfo) {
  auto cert = call(&TunnelHandler::handleGetTunnelCert, "GET", "/proxy/tunnel/certificate");
  EXPECT_EQ(cert.status, 200);
  EXPECT_EQ(cert.body, manager->CertificatePEM());
  EXPECT_EQ(cert.headers.get("Content-Type"), "application/x-pem-file");
  EXPECT_EQ(cert.headers.get("Content-Length"), std::to_string(cert.body.size()));

  expectJSON(call(&TunnelHandler::handleGetTunnelInfo, "GET", "/proxy/tunnel/info?id=vm%2F2"), 200,
             R"({"id":"vm/2","active":false,"ports":null})");
  expectJSON(call(&TunnelHandler::handleGetTunnelInfo, "GET", "/proxy/tunnel/info?id="), 200,
             R"({"id":"","active":false,"ports":null})");
  expectJSON(call(&TunnelHandler::handleGetTunnelInfo, "GET", "/proxy/tunnel/info"), 200,
             R"([{"id":"vm1","active":true,"ports":[{"local":1022,"remote":22}]}])");
}

TEST_F(TunnelHandlerTest, ForwardListsPortsAndErrorsInRequestOrder) {
  manager->ports->failing = {{3389, "tunnel connection is down"}, {80, "listen tcp: address in use"}};
  struct Case {
    std::string body, reply;
  } cases[] = {
      {R"({"id":"vm1","host":"127.0.0.1:9","certificatePEM":"PEM"})", R"({"id":"vm1","ports":null,"forwardErrors":null})"},
      {R"({"id":"vm1","host":"h:1","ports":[22,3389,2222,80]})",
       R"({"id":"vm1","ports":[{"local":1022,"remote":22},{"local":3222,"remote":2222}],)"
       R"("forwardErrors":[{"Remote":3389,"Error":"tunnel connection is down"},{"Remote":80,"Error":"listen tcp: address in use"}]})"},
      {R"({"id":"vm1","host":"h:1","ports":[3389]})",
       R"({"id":"vm1","ports":null,"forwardErrors":[{"Remote":3389,"Error":"tunnel connection is down"}]})"},
  };
  for (const auto& c : cases) expectJSON(forward(c.body), 200, c.reply);
  EXPECT_EQ(manager->connects, (std::vector<std::string>{"vm1 127.0.0.1:9 PEM", "vm1 h:1 ", "vm1 h:1 "}));

  manager->connectError = "Application shut down";
  expectJSON(forward(R"({"id":"vm1","host":"h:1","ports":[22]})"), 500,
             R"({"code":"","error":"failed to connect to VM: Application shut down"})");
}

TEST_F(TunnelHandlerTest, BadBodiesAnswer400AndKeepTheBodyOutOfTheLog) {
  testing::LogCapture log;
  // A large body is quoted by its first 256 bytes only.
  const std::string head = R"({"id":"vm1","secret":"s3cr3t","certificatePEM":")";
  const std::string quotedHead = R"({"id":"vm1","secret":"[redacted]","certificatePEM":")";
  struct Case {
    std::string body, error, logged;
  } cases[] = {
      {R"({"id":"vm1","secret":"s3cr3t",)",
       "bad request body: {\"id\":\"vm1\",\"secret\":\"[redacted]\",: unexpected end of JSON input",
       "error parsing request body: bad request body: unexpected end of JSON input"},
      {R"({"id":"vm1","secret":"s3cr3t","ports":[70000]})",
       "bad request body: {\"id\":\"vm1\",\"secret\":\"[redacted]\",\"ports\":[70000]}: json: cannot unmarshal number "
       "into field ports of type integer",
       "error parsing request body: bad request body: json: cannot unmarshal number into field ports of type integer"},
      {head + std::string(3 << 20, 'A'),
       "bad request body: " + quotedHead + std::string(256 - head.size(), 'A') + ": unexpected end of JSON input",
       "error parsing request body: bad request body: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = direct(c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(base::json::parse(r.body).value()["error"], c.error) << c.body.substr(0, 80);
    EXPECT_EQ(r.body.find("s3cr3t"), std::string::npos);
  }
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], cases[i].logged);
    EXPECT_EQ(lines[i].find("s3cr3t"), std::string::npos);
  }
  EXPECT_TRUE(manager->connects.empty());
}

TEST_F(TunnelHandlerTest, StopClosesThePortsOrTheTunnel) {
  expectJSON(call(&TunnelHandler::handleTunnelClose, "POST", "/proxy/tunnel/stop", R"({"id":"vm1","ports":[22,80]})"), 200,
             R"({"id":"vm1","active":true,"ports":[]})");
  expectJSON(call(&TunnelHandler::handleTunnelClose, "POST", "/proxy/tunnel/stop", R"({"id":"vm1"})"), 200,
             R"({"id":"vm1","active":true,"ports":[]})");
  EXPECT_EQ(manager->closes, (std::vector<std::string>{"vm1 22 80 ", "vm1 "}));
  manager->closeError = "port 80 is not forwarded";
  expectJSON(call(&TunnelHandler::handleTunnelClose, "POST", "/proxy/tunnel/stop", R"({"id":"vm1","ports":[80]})"), 500,
             R"({"code":"","error":"port 80 is not forwarded"})");
}

class TunnelDirectTest : public TunnelHandlerTest {
 protected:
  void SetUp() override {
    auto b = fakes::FakeBackend::start();
    ASSERT_TRUE(b) << b.error().text();
    backend = std::move(*b);
    ASSERT_TRUE(backend->configure({{"generic", true}}));
  }
  std::string body(const std::string& url) {
    return R"({"id":"vm/1","url":")" + url + R"(","secret":"sess-1","certificatePEM":"PEM","ports":[22]})";
  }
  std::unique_ptr<fakes::FakeBackend> backend;
};

TEST_F(TunnelDirectTest, BackendFailures) {
  expectJSON(direct(body(backend->http_url() + "/api")), 500,
             R"({"code":"","error":"Could not connect to morvane backend: Invalid BaseURL"})");
  auto seen = backend->requests();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->empty());

  ASSERT_TRUE(backend->add_rule(
      {{"method", "POST"}, {"path", "/vm/machines/vm%2F1/proxy"}, {"responses", {{{"status", 403}, {"json", {{"errorCode", "forbidden"}, {"message", "not yours"}}}}}}}));
  expectJSON(direct(body(backend->http_url())), 500,
             R"({"code":"","error":"failed to connect to open proxy connection to backend: Request failed with url: )" +
                 backend->http_url() + R"(/vm/machines/vm%2F1/proxy and with status: 403: not yours"})");
  EXPECT_TRUE(manager->connects.empty());
}

// A client whose channels are never opened; its close fails as told.
class ClosingClient : public ssh::ChannelClient {
 public:
  explicit ClosingClient(base::Status result) : result_(std::move(result)) {}
  base::Result<std::unique_ptr<ssh::Stream>> Dial(std::string_view, std::string_view) override {
    return base::fail("ssh: rejected: connect failed (Connection refused)");
  }
  std::string RemoteAddr() const override { return "127.0.0.1:22"; }
  base::Status Close() override {
    ++closes;
    return result_;
  }
  int closes = 0;

 private:
  base::Status result_;
};

TEST_F(TunnelHandlerTest, RunStopClosesForwardersThenClientsThenTunnels) {
  testing::LogCapture log;
  auto failing = std::make_shared<ClosingClient>(base::fail("ssh: session closed"));
  auto timedOut = std::make_shared<ClosingClient>(base::fail(base::Error("i/o timeout", std::string(ssh::kTimeoutCode))));
  std::vector<std::thread> serving;
  {
    base::MutexLock lock(api->sshMutex);
    for (auto& [vm, client] : {std::pair{"vm1", failing}, std::pair{"vm2", timedOut}}) {
      auto& entry = api->sshClients[vm];
      entry.client = client;
      auto f = std::make_unique<ssh::PortForwarder>(*ssh::ListenLoopback(0), "tcp", "127.0.0.1:22", client);
      serving.emplace_back([p = f.get()] { (void)p->Serve(); });
      entry.forwarders[f->LocalPort()] = std::move(f);
    }
  }
  api->stop();
  for (auto& t : serving) t.join();
  EXPECT_EQ(failing->closes, 1);
  EXPECT_EQ(timedOut->closes, 1);
  EXPECT_EQ(manager->closeAlls, 1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"error closing SSH connection for VM vm1: ssh: session closed",
                                                   "error while closing tunnels: close: broken pipe"}));
}

}  // namespace
}  // namespace launcher

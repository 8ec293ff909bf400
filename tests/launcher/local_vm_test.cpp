#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agentcore/util/crypto/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "base/websocket.h"
#include "catalogue_support.h"
#include "fakes/backend/fake_backend.h"
#include "fakes/window/inprocess_shell.h"
#include "launcher/app/app_server.h"
#include "launcher/app/proxy/vm_handler.h"
#include "launcher_fixture.h"
#include "support/wait.h"
#include "vmcontrol/storage/store.h"
#include "vmserver/services.h"
#include "vmserver/wails_server.h"
#include "vmserver/websocket_server.h"

namespace launcher {

using app::AppRoutes;
using app::appServer;
using app::proxy::VmHandler;
using routing::inProcess;

namespace {

namespace fs = std::filesystem;
namespace crypto = agentcore::util::crypto;
using namespace std::chrono_literals;

// One user key for every test (users may share one here).
std::string rsaKeyBase64() {
  static const std::string key = [] {
    auto k = crypto::GenerateRSAKey(2048);
    EXPECT_TRUE(k);
    return base::base64_encode(*crypto::KeyToDER(*k->Public()));
  }();
  return key;
}

std::string setupBodyOf(const std::string& user, const std::string& key, const std::string& host) {
  return R"({"userID":")" + user + R"(","publicKeyDER":")" + key + R"(","morvaneHost":")" + host + R"("})";
}

// Rows of the table in the shared in-memory database of that name; -1 when
// the table is not there.
int64_t rowsIn(const std::string& dbName, const std::string& table) {
  base::sqlite::OpenOptions o;
  o.uri = true;
  o.create = false;
  auto db = base::sqlite::Database::open(dbName, o);
  if (!db) return -1;
  auto row = (*db)->query_row("SELECT count(*) FROM " + table);
  if (!row) return -1;
  return row->integer(0);
}

// The launcher with an application running, served in-process and, for the
// agent socket, on a loopback port of its own.
class LocalVMTest : public LauncherFixture {
 protected:
  static constexpr auto kPingInterval = 500ms;
  static constexpr auto kPongWait = 3000ms;

  Options launcherOptions() override {
    auto o = LauncherFixture::launcherOptions();
    drives = cacheDir + "-drives";
    fs::create_directories(drives);
    o.local_vm.letters = {{'C', drives}};
    o.local_vm.handshakeIterations = 1000;
    // Each ping's write deadline is the interval: long enough that a busy
    // machine does not cut a socket for a late write.
    o.local_vm.limits.PingInterval = kPingInterval;
    o.local_vm.limits.PongWait = kPongWait;
    o.local_vm.limits.MaxMessage = 64 << 10;
    return o;
  }
  void SetUp() override {
    LauncherFixture::SetUp();
    if (!z) return;
    if (!::signer::testing::testPKI()) GTEST_SKIP() << "the build's root has no key";
    clearCatalogue();
    auto b = fakes::FakeBackend::start();
    ASSERT_TRUE(b) << b.error().text();
    backend = std::move(*b);
    const auto& pki = *::signer::testing::testPKI();
    ASSERT_EQ(with_key("POST", "/zorurud/apps", testing::bundleOf("app", "1.2.3", testing::zipOf(testing::simpleApp()))).status,
              201);
    std::string config = R"({"applicationName":"app","deploymentName":"dep","baseURL":")" + backend->http_url() +
                         R"(","registrationToken":"tok"})";
    ASSERT_EQ(with_key("POST", "/zorurud/deployments", testing::deploymentOf(config, pki.root, "")).status, 201);
    launch();
  }
  void TearDown() override {
    if (server) {
      server->close();
      listener->close();
      serving.join_all();
    }
    if (z) (void)with_key("DELETE", "/zorurud/running");
    LauncherFixture::TearDown();
    std::error_code ec;
    fs::remove_all(drives, ec);
  }
  void launch() {
    auto launched = with_key("POST", "/zorurud/running",
                             R"({"application":"app","deployment":"dep","version":{"maj":1,"min":2,"pat":3}})");
    ASSERT_EQ(launched.status, 200) << launched.body;
    run = z->RunningApp();
    ASSERT_TRUE(run);
  }
  base::http::Response setup(const std::string& body) { return with_key("POST", "/proxy/vm/setup", body); }

  // Serves the launcher's handler on a loopback port (the session gate and
  // Host rules as over the real listener).
  void listen() {
    auto l = base::http::Listener::listen("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().text();
    listener = std::move(*l);
    z->UsePort(listener->port());
    server = std::make_unique<base::http::Server>(handler);
    serving.spawn([this] { (void)server->serve(*listener); });
  }
  std::string wsURL() const { return "ws://127.0.0.1:" + std::to_string(listener->port()) + "/proxy/vm/ws"; }
  base::Result<std::unique_ptr<base::http::WebSocket>> dial(const std::string& origin = {}) {
    base::http::DialOptions o;
    if (!origin.empty()) o.headers.set("Origin", origin);
    o.headers.set("Secret", z->Secret());
    o.proxy_from_environment = false;
    return base::http::dial_websocket(wsURL(), o);
  }
  // The reply head of a raw request (its first read).
  std::string rawHead(const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listener->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return {};
    }
    (void)!::write(fd, request.data(), request.size());
    char buf[1024] = {};
    auto n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  std::string upgradeRequest(const std::string& method, const std::string& extra = {}) {
    return method + " /proxy/vm/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener->port()) +
           "\r\nSecret: " + z->Secret() +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extra + "\r\n";
  }

  std::string drives;
  std::unique_ptr<fakes::FakeBackend> backend;
  std::shared_ptr<appServer> run;
  std::unique_ptr<base::http::Listener> listener;
  std::unique_ptr<base::http::Server> server;
  base::TaskGroup serving;
};

TEST_F(LocalVMTest, RoutesBeforeSetUpAndAFirstSetUpWithoutHost) {
  for (auto [method, path] : {std::pair{"GET", "/proxy/vm/ws"}, {"ZORURUD", "/proxy/vm/ws"}, {"POST", "/proxy/vm/refresh"}}) {
    auto r = with_key(method, path);
    EXPECT_EQ(r.status, 424) << method << " " << path;
    EXPECT_EQ(r.body, "no local VM server available\n");
  }
  auto key = rsaKeyBase64();
  auto blank = setup(setupBodyOf("u-1", key, ""));
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, "morvaneHost field is blank\n");
  EXPECT_FALSE(run->hasLocalVM());
  EXPECT_EQ(rowsIn("file:memdb0?mode=memory&cache=shared", "user_infos"), -1);

  auto made = setup(setupBodyOf("u-1", key, "127.0.0.1:1"));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_TRUE(run->hasLocalVM());
  EXPECT_EQ(with_key("POST", "/proxy/vm/refresh").status, 204);
  EXPECT_EQ(with_key("POST", "/proxy/vm/refresh").body, "");
}

TEST_F(LocalVMTest, ReplyBytesAndOneKeyForLaterAndConcurrentSetUps) {
  // Two at once make one VM.
  auto first = std::async(std::launch::async, [&] { return setup(setupBodyOf("u-1", rsaKeyBase64(), "127.0.0.1:1")); });
  auto second = std::async(std::launch::async, [&] { return setup(setupBodyOf("u-2", rsaKeyBase64(), "127.0.0.1:2")); });
  auto a = first.get(), b = second.get();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(a.body, b.body);

  std::string expected;
  {
    expected = R"({"publicKeyDER":")" + base::base64_encode(run->vmPubDER()) + "\"}\n";
    auto pub = crypto::KeyFromDER(run->vmPubDER());
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->TypeName(), "RSA");
  }
  EXPECT_EQ(a.body, expected);
  EXPECT_EQ(a.headers.get("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");

  // A later user without a host: the same key, and the user is stored.
  auto later = setup(setupBodyOf("u-3", rsaKeyBase64(), ""));
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, expected);
  EXPECT_EQ(rowsIn("file:persistmemdb0?mode=memory&cache=shared", "user_infos"), 3);
  // Users the set-up adds keep its permissions (not every bit).
  std::shared_ptr<vmcontrol::storage::Store> store = run->vmStore();
  auto later3 = store->GetUserByID("u-3");
  ASSERT_TRUE(later3) << later3.error().text();
  EXPECT_EQ(later3->Permissions, agentcore::permissions::Permission(286));
  EXPECT_EQ(later3->Role, agentcore::permissions::RoleManager);
}

TEST_F(LocalVMTest, AccountDriveTypesHaveTheirOwnOperators) {
  ASSERT_EQ(setup(setupBodyOf("u-1", rsaKeyBase64(), "127.0.0.1:1")).status, 200);
  std::shared_ptr<vmserver::Services> services = run->vmServices();
  ASSERT_TRUE(services->Registry);
  auto metadata = base::json::parse(R"({"id":"nobody"})");
  // An unregistered type would fall back to the native operator.
  for (const char* type : {"onedrive", "dropbox", "box", "googledrive", "sftpreadonly", "sftpreadwrite"})
    EXPECT_FALSE(services->Registry->CreateFileOperator(type, *metadata)) << type;
  EXPECT_TRUE(services->Registry->CreateFileOperator("native", *metadata));
}

TEST_F(LocalVMTest, BadSetUpsCreateNothing) {
  auto ec = crypto::GenerateKey();
  ASSERT_TRUE(ec);
  auto ecDER = crypto::KeyToDER(ec->Public);
  ASSERT_TRUE(ecDER);
  struct Case {
    std::string body;
    std::string reply;
  } cases[] = {
      {"{nope", R"({"code":"","error":"bad request body: {nope: )"},
      {setupBodyOf("", rsaKeyBase64(), "127.0.0.1:1"), "userID field is blank\n"},
      {setupBodyOf("u-1", base::base64_encode(*ecDER), "127.0.0.1:1"), "publicKeyDER is not an RSA public key\n"},
      {setupBodyOf("u-1", base::base64_encode(std::string("not a key")), "127.0.0.1:1"),
       "publicKeyDER is not an RSA public key\n"},
  };
  std::string logged;
  base::log::capture([](std::string_view line, void* to) { static_cast<std::string*>(to)->append(line); }, &logged);
  for (const auto& c : cases) {
    auto r = setup(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body.substr(0, c.reply.size()), c.reply) << r.body;
  }
  base::log::capture(nullptr, nullptr);
  EXPECT_EQ(logged.find("127.0.0.1:1"), std::string::npos) << logged;  // no body in the log
  EXPECT_EQ(logged.find("{nope"), std::string::npos) << logged;
  EXPECT_FALSE(run->hasLocalVM());
}

TEST_F(LocalVMTest, DatabasesCarryTheRunNumberAndEndWithTheRun) {
  ASSERT_EQ(run->id, 0u);
  ASSERT_EQ(setup(setupBodyOf("u-1", rsaKeyBase64(), "127.0.0.1:1")).status, 200);
  EXPECT_EQ(rowsIn("file:persistmemdb0?mode=memory&cache=shared", "user_infos"), 1);
  EXPECT_GE(rowsIn("file:memdb0?mode=memory&cache=shared", "drives"), 0);

  ASSERT_EQ(with_key("DELETE", "/zorurud/running").status, 200);
  EXPECT_EQ(rowsIn("file:persistmemdb0?mode=memory&cache=shared", "user_infos"), -1);  // closed with the run
  launch();
  ASSERT_EQ(run->id, 1u);
  ASSERT_EQ(setup(setupBodyOf("u-1", rsaKeyBase64(), "127.0.0.1:1")).status, 200);
  EXPECT_EQ(rowsIn("file:persistmemdb1?mode=memory&cache=shared", "user_infos"), 1);
}

TEST_F(LocalVMTest, UpgradeRefusals) {
  ASSERT_EQ(setup(setupBodyOf("u-1", rsaKeyBase64(), "127.0.0.1:1")).status, 200);
  // Requests of the window's own handler cannot be taken over.
  auto request = get("/proxy/vm/ws");
  auto inProcess = serve_in_process(request);
  EXPECT_EQ(inProcess.status, 500);
  EXPECT_EQ(inProcess.body, "Internal Server Error\n");
  EXPECT_EQ(with_key("GET", "/proxy/vm/ws").status, 500);

  listen();
  auto foreign = dial("http://elsewhere.example");
  ASSERT_FALSE(foreign);
  auto* refused = foreign.error().template find<base::http::WsHandshakeDetail>();
  ASSERT_NE(refused, nullptr) << foreign.error().text();
  EXPECT_EQ(refused->status, 403);

  EXPECT_EQ(rawHead(upgradeRequest("ZORURUD")).substr(0, 12), "HTTP/1.1 405");
  // Neither a subprotocol nor compression is taken up.
  auto taken = rawHead(upgradeRequest("GET", "Sec-WebSocket-Protocol: chat\r\n"
                                             "Sec-WebSocket-Extensions: permessage-deflate\r\n"));
  EXPECT_EQ(taken.substr(0, 12), "HTTP/1.1 101") << taken;
  EXPECT_EQ(base::to_lower(taken).find("sec-websocket-protocol"), std::string::npos) << taken;
  EXPECT_EQ(base::to_lower(taken).find("sec-websocket-extensions"), std::string::npos) << taken;

  std::string host = "127.0.0.1:" + std::to_string(listener->port());
  auto same = dial("http://" + host);
  ASSERT_TRUE(same) << same.error().text();
  (*same)->abort();
}

TEST_F(LocalVMTest, MessageOverTheReadLimitEndsTheSocket) {
  ASSERT_EQ(setup(setupBodyOf("u-1", rsaKeyBase64(), "127.0.0.1:1")).status, 200);
  listen();
  auto ws = dial();
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_TRUE((*ws)->write_binary(std::string((64 << 10) + 1, 'x')));
  auto ended = (*ws)->read();
  ASSERT_FALSE(ended);
  auto* close = ended.error().find<base::http::WsCloseDetail>();
  ASSERT_NE(close, nullptr) << ended.error().text();
  EXPECT_EQ(close->code, 1009);
}

TEST_F(LocalVMTest, PeerThatNeverAnswersPingsIsCutOff) {
  ASSERT_EQ(setup(setupBodyOf("u-1", rsaKeyBase64(), "127.0.0.1:1")).status, 200);
  listen();
  auto connections = [&] { return run->wsVMServer()->ZorurudionCount(); };
  auto waitForConnections = [&](size_t n) { return test_support::waitUntil([&] { return connections() == n; }); };
  // The answering peer first: were pongs not to count, it would be cut
  // before the quiet one.
  auto answering = dial();
  ASSERT_TRUE(answering) << answering.error().text();
  // Reading answers the pings; the read returns only when the socket ends.
  std::atomic<bool> answeringEnded{false};
  std::thread reader([&] {
    (void)(*answering)->read();
    answeringEnded = true;
  });
  auto quiet = dial();
  ASSERT_TRUE(quiet) << quiet.error().text();
  ASSERT_TRUE(waitForConnections(2));

  // The quiet peer goes once its pong wait is over.
  EXPECT_TRUE(waitForConnections(1));
  auto gone = (*quiet)->read();  // the queued pings, then the end
  EXPECT_FALSE(gone);
  // The answering one outlives its own pong wait twice over: a quiet peer
  // that comes once the first is gone is cut off in turn, and it stays.
  auto later = dial();
  ASSERT_TRUE(later) << later.error().text();
  ASSERT_TRUE(waitForConnections(2));
  EXPECT_TRUE(waitForConnections(1));
  EXPECT_FALSE((*later)->read());
  EXPECT_FALSE(answeringEnded.load());
  EXPECT_EQ(connections(), 1u);
  (*answering)->abort();
  reader.join();
}

TEST_F(LocalVMTest, StopClosesTheSocketAndTheBridge) {
  ASSERT_EQ(setup(setupBodyOf("u-1", rsaKeyBase64(), "127.0.0.1:1")).status, 200);
  listen();
  auto ws = dial();
  ASSERT_TRUE(ws) << ws.error().text();
  std::shared_ptr<vmserver::VMServer> bridge = run->VMServer();
  auto ended = std::async(std::launch::async, [&] { return (*ws)->read(); });

  ASSERT_EQ(with_key("DELETE", "/zorurud/running").status, 200);
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(ended.get());
  EXPECT_FALSE(run->hasLocalVM());
  auto refused = bridge->HandoffConn(std::make_shared<platform::window::InProcessContext>());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the local VM server has stopped");

  // A set-up that reaches the stopped run makes no VM.
  VmHandler late(*run);
  AppRoutes routes;
  late.addRoutes(routes);
  auto request = base::http::make_request("POST", "/proxy/vm/setup", setupBodyOf("u-1", rsaKeyBase64(), "127.0.0.1:1"));
  auto answer = base::http::serve_in_process(routes[0].handler, request);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "the application has stopped\n");
  EXPECT_FALSE(run->hasLocalVM());
}

}  // namespace
}  // namespace launcher

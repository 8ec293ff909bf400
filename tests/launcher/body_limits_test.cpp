// The launcher's routes behind the real server with a small body limit:
// the imports take bodies past it (a bundle goes to a file as it arrives),
// the other routes answer 413 and the connection ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "base/json.h"
#include "base/raw_http.h"
#include "catalogue_support.h"
#include "launcher/routing/reply.h"
#include "launcher_fixture.h"

namespace launcher {

using routing::readJSONValue;

namespace {

namespace fs = std::filesystem;
using base::http::testing::RawClient;

// 16 << 10 is 16384 bytes. The tests derive their sizes from it: the random zip entry is 4 × 16384
// = 65536 bytes, and the refused bodies are 16385 bytes, one past the limit.
constexpr size_t kLimit = 16 << 10;

// The fixed seed gives the same bytes on every run. Random bytes barely compress, so a bundle
// holding them stays large even if its zip entry is deflated.
std::string noise(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class BodyLimits : public LauncherFixture {
 protected:
  // When z is null nothing is started, and TearDown copes with the empty members. Port 0 lets the
  // system pick a free port, which the test reads back from listener_. The listener is open before
  // the thread starts, so a client can connect at once.
  void SetUp() override {
    LauncherFixture::SetUp();
    if (!z) return;
    clearCatalogue();
    base::http::ServerOptions o;
    o.max_body_bytes = kLimit;
    server_ = std::make_unique<base::http::Server>(handler, o);
    listener_ = std::move(base::http::Listener::listen("127.0.0.1", 0).value());
    serving_ = std::thread([this] { (void)server_->serve(*listener_); });
  }
  // The order matters: close() makes serve() return, the join waits for that, and only then may
  // the server be destroyed, since the thread is still using it. A thread left joinable would end
  // the whole process when the fixture is destroyed.
  void TearDown() override {
    if (server_) server_->close();
    if (serving_.joinable()) serving_.join();
    server_.reset();
    LauncherFixture::TearDown();
  }

  // Content-Length is the real body size, so the server can see that a body is too large from the
  // headers alone.
  std::string request(const std::string& method, const std::string& target, const std::string& body) const {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nSecret: " + z->Secret() +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::unique_ptr<base::http::Server> server_;
  std::unique_ptr<base::http::Listener> listener_;
  std::thread serving_;
};

TEST_F(BodyLimits, ImportsTakeMoreThanTheServersLimitOthersAnswer413) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  auto items = testing::simpleApp();
  items.push_back({.name = "big.bin", .data = noise(4 * kLimit)});
  const std::string bundle = testing::bundleOf("big", "1.0.0", testing::zipOf(items));
  ASSERT_GT(bundle.size(), 4 * kLimit);
  const std::string past = std::string(kLimit + 1, ' ');
  const std::string too_large = "http: request body too large\n";
  // An empty reply means the body is not compared. The deployment import sends 16385 spaces and
  // "{}", 16387 bytes in all; its 400 comes from the configuration check, which shows that the
  // limit did not stop it.
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"bundle import", "POST", "/zorurud/apps", bundle, 201, ""},
      {"deployment import", "POST", "/zorurud/deployments", past + "{}", 400,
       "Malformed configuration file, does not follow standard."},
      {"settings", "PUT", "/zorurud/settings", past, 413, too_large},
      {"launch", "POST", "/zorurud/running", past, 413, too_large},
      {"application delete", "DELETE", "/zorurud/apps", past, 413, too_large},
  };
  for (const auto& k : cases) {
    // Each case needs its own connection, because a 413 ends the one it came on.
    RawClient c(listener_->port());
    c.send(request(k.method, k.target, k.body));
    auto r = c.read_reply();
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body.substr(0, 200);
    if (!k.reply.empty()) {
      EXPECT_EQ(r->body, k.reply) << k.name;
    }
    // The header only announces the close; at_eof() checks that the server really ended the
    // connection.
    if (k.status == 413) {
      EXPECT_EQ(r->headers.get("Connection"), "close") << k.name;
      EXPECT_TRUE(c.at_eof()) << k.name;
    }
  }

  // The bundle arrived whole and nothing of its upload is left.
  auto path = z->Cache().getApplicationPath("big", {1, 0, 0, ""});
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(fs::file_size(*path), bundle.size());
  for (const auto& e : fs::directory_iterator(z->Cache().Directory))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST(BodyLimitsJSON, RoutesAnswer413InTheirErrorForm) {
  base::http::Handler readsJSON = [](base::http::ResponseWriter& w, base::http::Request& r) {
    if (readJSONValue(w, r)) w.write_header(204);
  };
  // The body is 1 + 100 + 1 = 102 bytes against a limit of 100. The handler writes 204 only if a
  // value was read, so the 413 and its JSON body come from readJSONValue itself.
  auto r = base::http::make_request("POST", "/proxy/x", "[" + std::string(100, ' ') + "]");
  r.set_body_limit(100);
  auto reply = base::http::serve_in_process(readsJSON, r);
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, R"({"code":"","error":"failed to read request body: http: request body too large"})");
}

}  // namespace
}  // namespace launcher

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "fakes/backend/fake_backend.h"
#include "launcher/app/app_server.h"
#include "launcher/app/proxy/sftp_handler.h"
#include "ssh/ssh_test_support.h"
#include "support/wait.h"

namespace launcher {

using app::AppRoutes;
using app::appServer;
using app::proxy::SftpHandler;
using app::proxy::SftpHandlerOptions;

namespace {

std::string slurp(const std::string& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

// The launcher log's lines while a test runs.
struct LogLines {
  LogLines() { base::log::capture(&LogLines::sink, this); }
  ~LogLines() { base::log::capture(nullptr, nullptr); }
  static void sink(std::string_view line, void* self) {
    auto* me = static_cast<LogLines*>(self);
    std::lock_guard lock(me->mu);
    me->text.append(line);
  }
  std::string all() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

class SftpAccountsTest : public ssh::testing::SshdTest {
 protected:
  void SetUp() override {
    SshdTest::SetUp();
    if (IsSkipped()) return;
    auto fb = fakes::FakeBackend::start();
    ASSERT_TRUE(fb) << fb.error().text();
    backend_ = std::move(*fb);
    run_.cacheDirectory = sshd_.Dir();
    SftpHandlerOptions o;
    o.timeout = std::chrono::seconds(30);
    o.backend.CACertsPEM = backend_->ca_pem();
    handler_ = std::make_unique<SftpHandler>(run_, o);
    handler_->addRoutes(routes_);
  }
  base::http::Response post(const std::string& path, const std::string& body) {
    for (auto& route : routes_)
      if (route.path == path) {
        auto r = base::http::make_request("POST", path, body);
        return base::http::serve_in_process(route.handler, r);
      }
    ADD_FAILURE() << "no route " << path;
    return {};
  }
  std::string body(const std::string& password) const {
    return R"({"hostname":"127.0.0.1","port":)" + std::to_string(sshd_.Port()) + R"(,"username":")" + sshd_.User() +
           R"(","password":")" + password + R"(","rootdir":")" + sshd_.Home() + R"(","session":"sess-1"})";
  }
  std::string id() const { return sshd_.User() + "@127.0.0.1:" + std::to_string(sshd_.Port()); }
  bool waitOpen(int n) {
    return test_support::waitUntil([&] { return sshd_.Open() == n; });
  }

  std::unique_ptr<fakes::FakeBackend> backend_;
  appServer run_;
  std::unique_ptr<SftpHandler> handler_;
  AppRoutes routes_;
};

TEST_F(SftpAccountsTest, ReadOnlyAccountNeedsNoLocalVM) {
  auto r = post("/proxy/sftp", body(sshd_.Password()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  auto user = run_.oauthManager->GetUser(id());
  ASSERT_TRUE(user);
  EXPECT_EQ((*user)->Details.Provider, "sftpreadonly");
  EXPECT_EQ(slurp(sshd_.Dir() + "/known_hosts").rfind("[127.0.0.1]:" + std::to_string(sshd_.Port()) + " ", 0), 0u);
}

TEST_F(SftpAccountsTest, ReadWriteRefusedOrBeforeSetUpOpensNoConnection) {
  auto before = post("/proxy/sftprw", body(sshd_.Password()));
  EXPECT_EQ(before.status, 500);
  EXPECT_EQ(before.body,
            R"({"errorCode":"unknown","message":"failed to create morvane client: morvane: no host specified for client"})"
            "\n");
  run_.setMvHost(backend_->https_host());
  ASSERT_TRUE(backend_->add_rule({{"path", "/sftp/external/can"}, {"responses", {{{"status", 403}, {"json", {{"message", "no"}}}}}}}));
  auto refused = post("/proxy/sftprw", body(sshd_.Password()));
  // The handler's own text is a plain failure: the backend's status and
  // body stay behind it.
  EXPECT_EQ(refused.status, 500);
  auto reply = base::json::parse(refused.body);
  ASSERT_TRUE(reply) << refused.body;
  EXPECT_EQ(reply->size(), 2u) << refused.body;
  EXPECT_EQ((*reply)["errorCode"], "unknown");
  const std::string message = (*reply)["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("sftp not allowed for [127.0.0.1:" + std::to_string(sshd_.Port()) +
                                  "], Request failed with url: "))
      << message;
  EXPECT_TRUE(message.ends_with(" and with status: 403: no")) << message;
  EXPECT_EQ(sshd_.Accepted(), 0);
  EXPECT_TRUE(run_.oauthManager->GetAllUsers().empty());

  ASSERT_TRUE(backend_->add_rule({{"path", "/sftp/external/can"}, {"responses", {{{"status", 200}}}}}));
  auto allowed = post("/proxy/sftprw", body(sshd_.Password()));
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ((*run_.oauthManager->GetUser(id()))->Details.Provider, "sftpreadwrite");
  auto reqs = backend_->requests();
  ASSERT_TRUE(reqs);
  ASSERT_FALSE(reqs->empty());
  EXPECT_EQ(reqs->back().path, "/sftp/external/can");
  EXPECT_NE(reqs->back().query.find("127.0.0.1"), std::string::npos) << reqs->back().query;
  EXPECT_NE(reqs->back().query.find(std::to_string(sshd_.Port())), std::string::npos) << reqs->back().query;
  EXPECT_NE(reqs->back().cookie.find("sess-1"), std::string::npos) << reqs->back().cookie;
}

TEST_F(SftpAccountsTest, SameAccountTwiceOrConcurrentlyLeavesOne) {
  ASSERT_EQ(post("/proxy/sftp", body(sshd_.Password())).status, 200);
  ASSERT_EQ(post("/proxy/sftp", body(sshd_.Password())).status, 200);
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { (void)post("/proxy/sftp", body(sshd_.Password())); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(run_.oauthManager->GetAllUsers().size(), 1u);
  EXPECT_TRUE(waitOpen(1)) << sshd_.Open();
}

TEST_F(SftpAccountsTest, ChangedHostKeyTriesNoPassword) {
  ASSERT_EQ(post("/proxy/sftp", body(sshd_.Password())).status, 200);
  std::string known = slurp(sshd_.Dir() + "/known_hosts");
  ASSERT_EQ(sshd_.Restart(), "");
  auto log = sshd_.Log();
  auto r = post("/proxy/sftp", body(sshd_.Password()));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("unable to connect to [127.0.0.1:"), std::string::npos) << r.body;
  std::string after = sshd_.Log().substr(log.size());
  EXPECT_EQ(after.find("password"), std::string::npos) << after;
  EXPECT_EQ(slurp(sshd_.Dir() + "/known_hosts"), known);
}

TEST_F(SftpAccountsTest, PasswordInABadBodyStaysOutOfTheLogAndTheReply) {
  LogLines log;
  for (std::string bad : {R"({"password":"hunter2-secret","port":"x"})", R"({"password":"hunter2-secret",)"}) {
    auto r = post("/proxy/sftp", bad);
    EXPECT_EQ(r.status, 400) << bad;
    // The reply quotes the body with the password hidden.
    EXPECT_NE(r.body.find(R"(bad request body: {\"password\":\"[redacted]\",)"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos) << r.body;
  }
  std::string lines = log.all();
  EXPECT_NE(lines.find("error parsing request body"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("hunter2"), std::string::npos) << lines;
  EXPECT_EQ(sshd_.Accepted(), 0);
}

}  // namespace
}  // namespace launcher

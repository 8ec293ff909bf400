#include "tunnel/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace {

using namespace std::chrono_literals;

class FailingProvider : public ravelline::Provider {
 public:
  base::Result<std::unique_ptr<ravelline::Identity>> GenRSAIdentity(ravelline::CertificateOpts*) override {
    return base::fail("no entropy");
  }
  base::Result<std::unique_ptr<ravelline::Identity>> LoadIdentity(const std::string&, const std::string&) override {
    return base::fail("unused");
  }
};

// Tunnels without a network: a closed tunnel's Serve returns at once, except
// the one to the held address, which goes down only once released.
struct Tunnels {
  std::mutex mu;
  std::condition_variable cv;
  std::string held;
  bool released = false;  // guarded by mu
  int held_closes = 0;    // guarded by mu

  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  void wait_for_held_close() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held_closes > 0; });
  }
};

class FakeClient : public ravelline::Client {
 public:
  FakeClient(std::shared_ptr<Tunnels> tunnels, std::string address)
      : tunnels_(std::move(tunnels)), address_(std::move(address)) {}
  base::Status Close() override {
    std::lock_guard lock(tunnels_->mu);
    closed_ = true;
    if (address_ == tunnels_->held) ++tunnels_->held_closes;
    tunnels_->cv.notify_all();
    return {};
  }
  base::Result<uint16_t> Forward(uint16_t, uint16_t remote, uint32_t) override {
    return static_cast<uint16_t>(remote + 10000);
  }
  base::Status Serve() override {
    std::unique_lock lock(tunnels_->mu);
    tunnels_->cv.wait(lock, [&] { return closed_ && (address_ != tunnels_->held || tunnels_->released); });
    return {};
  }
  base::Status StopForwarding(uint16_t) override { return {}; }

 private:
  std::shared_ptr<Tunnels> tunnels_;
  const std::string address_;
  bool closed_ = false;  // guarded by tunnels_->mu
};

class FakeIdentity : public ravelline::Identity {
 public:
  explicit FakeIdentity(std::shared_ptr<Tunnels> tunnels) : tunnels_(std::move(tunnels)) {}
  const std::string& Certificate() const override { return cert_; }
  std::unique_ptr<ravelline::Identity> Clone() override { return std::make_unique<FakeIdentity>(tunnels_); }
  base::Result<std::unique_ptr<ravelline::Client>> Dial(const std::string& address,
                                                        const ravelline::ClientConfig&) override {
    return std::unique_ptr<ravelline::Client>(std::make_unique<FakeClient>(tunnels_, address));
  }
  base::Result<std::unique_ptr<ravelline::Conn>> Server(int) override { return base::fail("unused"); }
  void SetClientLogLevel(ravelline::LogLevel) override {}
  void SetClientLogger(ravelline::LogDestination) override {}
  base::Status TrustCertificate(std::string_view) override { return {}; }

 private:
  std::shared_ptr<Tunnels> tunnels_;
  const std::string cert_ = "-----BEGIN CERTIFICATE-----\n";
};

class FakeProvider : public ravelline::Provider {
 public:
  explicit FakeProvider(std::shared_ptr<Tunnels> tunnels) : tunnels_(std::move(tunnels)) {}
  base::Result<std::unique_ptr<ravelline::Identity>> GenRSAIdentity(ravelline::CertificateOpts*) override {
    return std::unique_ptr<ravelline::Identity>(std::make_unique<FakeIdentity>(tunnels_));
  }
  base::Result<std::unique_ptr<ravelline::Identity>> LoadIdentity(const std::string&, const std::string&) override {
    return base::fail("unused");
  }

 private:
  std::shared_ptr<Tunnels> tunnels_;
};

// Close waits until its tunnel is down; meanwhile another VM connects and
// CloseAll returns. The wait limits only bound a failing run.
TEST(TunnelManager, SlowCloseHoldsUpNoOtherOperation) {
  auto tunnels = std::make_shared<Tunnels>();
  tunnels->held = "127.0.0.1:1001";
  FakeProvider provider(tunnels);
  auto made = tunnel::NewManager(provider);
  ASSERT_TRUE(made) << made.error().text();
  tunnel::Manager& m = **made;
  auto first = m.Zorurud("vm1", "127.0.0.1:1001", "pem");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE((*first)->Forward(3389));

  auto closing = std::async(std::launch::async, [&] { return m.Close("vm1", {}); });
  tunnels->wait_for_held_close();
  auto other = std::async(std::launch::async, [&] { return m.Zorurud("vm2", "127.0.0.1:1002", "pem"); });
  bool dialled = other.wait_for(30s) == std::future_status::ready;
  bool closed_all = false;
  std::future<base::Status> all;
  if (dialled) {
    all = std::async(std::launch::async, [&] { return m.CloseAll(); });
    closed_all = all.wait_for(30s) == std::future_status::ready;
  }
  tunnels->release();
  ASSERT_TRUE(dialled) << "a connect waited for the close of another VM";
  EXPECT_TRUE(closed_all) << "CloseAll waited for a close in progress";
  auto second = other.get();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(all.get());

  auto info = closing.get();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(base::json::write(tunnel::ToJSON(*info)), R"({"id":"vm1","active":false,"ports":[]})");
}

TEST(TunnelManager, GenerationFailureIsWrapped) {
  FailingProvider provider;
  auto m = tunnel::NewManager(provider);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "failed to generate client certificate: no entropy");
}

TEST(TunnelManager, InfoKeys) {
  struct Case {
    tunnel::Info info;
    const char* json;
  } cases[] = {
      {{"vm1", false, std::nullopt}, R"({"id":"vm1","active":false,"ports":null})"},
      {{"vm1", true, std::vector<tunnel::ForwardedPort>{}}, R"({"id":"vm1","active":true,"ports":[]})"},
      {{"vm/2", true, std::vector<tunnel::ForwardedPort>{{40001, 3389}, {65535, 22}}},
       R"({"id":"vm/2","active":true,"ports":[{"local":40001,"remote":3389},{"local":65535,"remote":22}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::json::write(tunnel::ToJSON(c.info)), c.json);
  EXPECT_EQ(base::json::write(tunnel::ToJSON(std::vector<tunnel::Info>{})), "[]");
}

TEST(TunnelManager, FreshManagerAnswersWithoutTunnels) {
  auto m = tunnel::NewManager();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_NE((*m)->CertificatePEM().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_TRUE((*m)->GetAllInfos().empty());
  auto closed = (*m)->Close("vm1", {});
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->ports.has_value());
  ASSERT_TRUE((*m)->CloseAll());
  auto f = (*m)->Zorurud("vm1", "127.0.0.1:1", "");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "Application shut down");
}

}  // namespace

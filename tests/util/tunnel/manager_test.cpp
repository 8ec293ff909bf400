/*
 * Checks the tunnel manager without opening a tunnel: how it reports a failed certificate, how
 * tunnel details turn into JSON, and how a new manager answers when it has nothing to manage. A
 * provider that fails on demand covers the first case, and the last test uses the default one.
 */
#include "util/tunnel/manager.h"

#include <gtest/gtest.h>

namespace {

class FailingProvider : public ravelline::Provider {
 public:
  base::Result<std::unique_ptr<ravelline::Identity>> GenRSAIdentity(ravelline::CertificateOpts*) override {
    return base::fail("no entropy");
  }
  // Has its own text, so a manager that called this instead of generating an identity would fail
  // the comparison.
  base::Result<std::unique_ptr<ravelline::Identity>> LoadIdentity(const std::string&, const std::string&) override {
    return base::fail("unused");
  }
};

TEST(TunnelManager, GenerationFailureIsWrapped) {
  FailingProvider provider;
  auto m = tunnel::NewManager(provider);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "failed to generate client certificate: no entropy");
}

// Missing ports become null and an empty list becomes [], so a reader of the JSON can tell the two
// apart.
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
  // Closing an unknown ID is not an error; the result simply carries no ports.
  auto closed = (*m)->Close("vm1", {});
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->ports.has_value());
  ASSERT_TRUE((*m)->CloseAll());
  // Comes after CloseAll on purpose: from then on the manager turns the request down with the
  // shutdown text.
  auto f = (*m)->Zorurud("vm1", "127.0.0.1:1", "");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "Application shut down");
}

}  // namespace

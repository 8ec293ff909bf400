// Shared set-up of the backend client tests: one fake backend per test
// binary (reset before each test) and one RSA key pair.
#pragma once

#include <gtest/gtest.h>

#include "fakes/backend/fake_backend.h"
#include "morvane/client.h"

namespace morvane::testing {

class BackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fake_) {
      auto fb = fakes::FakeBackend::start();
      ASSERT_TRUE(fb) << fb.error().text();
      fake_ = std::move(*fb);
      auto key = RSAPrivateKey::Generate(2048);
      ASSERT_TRUE(key) << key.error().text();
      key_ = *key;
    }
  }
  void SetUp() override { ASSERT_TRUE(fake_->reset()); }

  fakes::FakeBackend& fake() { return *fake_; }
  const std::shared_ptr<RSAPrivateKey>& key() { return key_; }

  // A client of the fake's HTTPS side, trusting its test CA.
  std::shared_ptr<clientImpl> client(ClientOptions opts = {}, NowFunc now = {}) {
    opts.BaseURL = fake_->https_url();
    opts.CACertsPEM = fake_->ca_pem();
    auto c = newClientImpl(opts, std::move(now));
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }

  std::vector<fakes::RecordedRequest> requests() {
    auto r = fake_->requests();
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<fakes::RecordedRequest>{};
  }
  // Requests of one path only.
  std::vector<fakes::RecordedRequest> requests(std::string_view path) {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  void rule(const base::json::Value& r) { ASSERT_TRUE(fake_->add_rule(r)); }
  int64_t stat(const std::string& name) {
    auto s = fake_->stats();
    EXPECT_TRUE(s);
    return s ? (*s)[name].get<int64_t>() : -1;
  }

 private:
  // Kept for the whole binary; stopped at exit.
  static inline std::unique_ptr<fakes::FakeBackend> fake_;
  static inline std::shared_ptr<RSAPrivateKey> key_;
};

}  // namespace morvane::testing

// A request context for vault copies against the fake backend's vault: a
// session whose user holds the test key, the backend client, and a stream
// maker whose messages a fake connection records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agentcore/connection/morvane_backend.h"
#include "agentcore/files/files.h"
#include "morvane/fixture.h"
#include "vmcontrol/connection/request.h"
#include "vmcontrol/fake_conn.h"

namespace vmcontrol::testing {

class VaultEnv : public morvane::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    conn_ = std::make_shared<FakeConn>();
    session_ = std::make_shared<agentcore::users::Session>();
    session_->User = std::make_shared<agentcore::users::UserInfo>();
    session_->User->PublicKeyDER = key()->PublicKeyDER();
    auto root = client()->GetUserDirectory();
    ASSERT_TRUE(root) << root.error().text();
    rootDir_ = root->ID;
  }
  base::Context vaultCtx(const std::string& account = "") {
    session_->User->AccountName = account;
    auto backend = std::make_shared<agentcore::connection::MorvaneBackend>(client());
    std::weak_ptr<FakeConn> conn = conn_;
    agentcore::connection::StreamMaker maker = [conn](agentcore::connection::StreamDirection d) {
      return conn.lock()->MakeStream(7, d);
    };
    return agentcore::connection::WithRequestContext(base::Context::background(), session_, backend, maker);
  }
  // Data messages sent on streams, decoded as T; close chunks as closes.
  template <class T>
  std::vector<T> messages(size_t* closes = nullptr) {
    std::vector<T> out;
    for (const auto& c : conn_->chunks) {
      if (c.Status == agentcore::connection::chunkData && c.Content) {
        T v;
        EXPECT_TRUE(agentcore::connection::AgentCodec().Decode(*c.Content, v));
        out.push_back(v);
      } else if (closes) {
        ++*closes;
      }
    }
    return out;
  }
  // The directory's entries by name.
  base::json::Value entries(const std::string& dirID) {
    auto r = fake().control_call("GET", "/vault/dirs");
    EXPECT_TRUE(r) << r.error().text();
    return r && r->contains(dirID) ? (*r)[dirID]["entries"] : base::json::Value::object();
  }
  // The plain content of an uploaded file, through the fake's oracles.
  std::string plainContent(const std::string& fileID) {
    base::json::Value unwrap = {{"file", fileID}, {"owner", ""}, {"private_key_pem", key()->PrivateKeyPEM()}};
    auto k = fake().control_call("POST", "/vault/unwrap", &unwrap);
    EXPECT_TRUE(k && k->contains("key_hex")) << (k ? k->dump() : k.error().text());
    if (!k || !k->contains("key_hex")) return "";
    auto info = fake().control_call("GET", "/vault/files/" + fileID);
    std::string out;
    for (size_t n = 0; info && n < (*info)["chunks"].size(); ++n) {
      base::json::Value d = {{"file", fileID}, {"chunk", n}, {"key_hex", (*k)["key_hex"]}};
      auto p = fake().control_call("POST", "/vault/decrypt", &d);
      auto b = p && p->contains("plain_b64") ? base::base64_decode((*p)["plain_b64"].get<std::string>())
                                             : base::Result<base::Bytes>(base::fail("no plain text"));
      EXPECT_TRUE(b);
      if (b) out += std::string(base::as_text(*b));
    }
    return out;
  }
  base::Bytes keyOf(const std::string& fileID) {
    base::json::Value unwrap = {{"file", fileID}, {"owner", ""}, {"private_key_pem", key()->PrivateKeyPEM()}};
    auto k = fake().control_call("POST", "/vault/unwrap", &unwrap);
    auto b = k && k->contains("key_hex") ? base::hex_decode((*k)["key_hex"].get<std::string>())
                                         : base::Result<base::Bytes>(base::fail("no key"));
    EXPECT_TRUE(b);
    return b ? *b : base::Bytes{};
  }

  std::shared_ptr<FakeConn> conn_;
  std::shared_ptr<agentcore::users::Session> session_;
  std::string rootDir_;
};

}  // namespace vmcontrol::testing

#include "morvane/fixture.h"
#include "morvane/forms.h"

namespace morvane::testing {
namespace {

using base::json::Value;

class Login : public BackendTest {};

TEST_F(Login, SimpleAuthenticationSignsWhatTheBackendVerifies) {
  ASSERT_TRUE(fake().add_user("ann@example.com", key()->PublicKeyPEM()));
  auto c = client();
  auto ok = c->SimpleAuthentication("ann@example.com", key());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_FALSE(ok->Session.ID.empty());
  EXPECT_EQ(ok->User.Email, "ann@example.com");
  EXPECT_FALSE(c->storedSession());  // logins never store a session
  EXPECT_EQ(stat("logins"), 1);
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"userEmail":"ann@example.com"})");
  auto sent = base::json::parse(reqs[1].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["saltLen"], 32);
  EXPECT_EQ((*sent)["clientToken"].get<std::string>().size(), 24u);
  EXPECT_TRUE((*sent)["mfaTokens"].is_null());
}

TEST_F(Login, ChallengeResponseLengthsAreHonoured) {
  ASSERT_TRUE(fake().add_vm("vm-9", key()->PublicKeyPEM()));
  auto c = client();
  struct Case {
    int64_t salt, token;
    size_t want_salt, want_token_b64;
  };
  for (const auto& cs : std::vector<Case>{{20, 0, 20, 24}, {0, 32, 32, 44}}) {
    auto challenge = c->RequestVMSession({.VMID = "vm-9"});
    ASSERT_TRUE(challenge) << challenge.error().text();
    auto resp = c->GenerateChallengeResponse(
        {.Challenge = *challenge, .Key = key(), .SaltLength = cs.salt, .TokenLength = cs.token,
         .MFATokens = std::vector<std::string>{"123456"}});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->SaltLen, static_cast<int64_t>(cs.want_salt));
    EXPECT_EQ(resp->ClientToken.size(), cs.want_token_b64);
    EXPECT_EQ(resp->ServerToken, challenge->ServerToken);
    EXPECT_EQ(resp->ID, challenge->ID);
    auto ok = c->SendVMChallengeResponse(*resp);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->VMInfo.ID, "vm-9");
  }
  EXPECT_EQ(stat("vm_logins"), 2);
}

TEST_F(Login, ChallengeResponseRefusesBadInput) {
  auto c = client();
  types::SessionChallenge good{.ID = "c", .ServerToken = "AAAA"};
  types::SessionChallenge bad = good;
  bad.ServerToken = "not base64!";
  struct Case {
    ChallengeOpts opts;
    std::string error;
  };
  std::vector<Case> cases = {
      {{.Key = key()}, "GenerateChallengeResponse: missing challenge in parameters"},
      {{.Challenge = good}, "GenerateChallengeResponse: missing private key in parameters"},
      {{.Challenge = good, .Key = key(), .TokenLength = -1},
       "GenerateChallengeResponse: cannot generate token of negative size"},
  };
  for (const auto& cs : cases) {
    auto r = c->GenerateChallengeResponse(cs.opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), cs.error);
  }
  auto r = c->GenerateChallengeResponse({.Challenge = bad, .Key = key()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("GenerateChallengeResponse: server token invalid: ")) << r.error().text();
}

TEST_F(Login, ExtraFactorsStopAfterTheChallenge) {
  ASSERT_TRUE(fake().add_user("bob@example.com", key()->PublicKeyPEM(), 1));
  auto r = client()->SimpleAuthentication("bob@example.com", key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "SimpleAuthentication: additional authentication factors required");
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Login, RefusedLoginNeverStartsARenewal) {
  auto other = RSAPrivateKey::Generate(2048);
  ASSERT_TRUE(other);
  ASSERT_TRUE(fake().add_vm("vm-2", key()->PublicKeyPEM()));
  auto c = client({.KeepAliveCredentials = std::make_shared<SessionKeepAliveCredentials>(
                       SessionKeepAliveCredentials{"vm-2", *other})});
  auto r = c->SimpleVMAuthentication("vm-2", *other);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(
      "SimpleAuthencation: failed to get session using challenge response: Request failed with url: "))
      << r.error().text();
  EXPECT_EQ(r.error().find<ErrorResponse>()->StatusCode(), 401);
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(stat("login_failures"), 1);
}

TEST_F(Login, GetSessionSendsTheRenewFlag) {
  auto made = fake().add_session({{"userID", "u"}});
  ASSERT_TRUE(made);
  auto c = client();
  GetSessionOpts opts{.RequestOpts = RequestOpts{.Session = (*made)["id"].get<std::string>()}, .Renew = true};
  auto s = c->GetSession(opts);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->ID, (*made)["id"].get<std::string>());
  EXPECT_EQ(requests()[0].target, "/session?renew=true");
}

// ---- Key wrapping and forms ----

TEST_F(Login, WrapWithUserKey) {
  auto c = client();
  auto empty = c->WrapWithUserKey({.UserID = "u1"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "No data given to wrap");

  auto given = c->WrapWithUserKey({.Data = base::Bytes(32, 7), .UserID = "u1", .PublicKey = key()->Public()});
  ASSERT_TRUE(given) << given.error().text();
  EXPECT_EQ(given->size(), 256u);
  EXPECT_EQ(requests().size(), 0u);

  rule({{"path", "/users/u%2F1/publickey"}, {"responses", {{{"status", 200}, {"json", base::json::encode(key()->Public())}}}}});
  auto fetched = c->WrapWithUserKey({.Data = base::Bytes(32, 7), .UserID = "u/1"});
  ASSERT_TRUE(fetched) << fetched.error().text();
  rule({{"path", "/users/u2/publickey"}, {"responses", {{{"status", 404}, {"json", {{"message", "who"}}}}}}});
  auto missing = c->WrapWithUserKey({.Data = base::Bytes(32, 7), .UserID = "u2"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("Failed to retrieve public key for user u2: Request failed"));
}

TEST_F(Login, EncryptedFormSubmissionReadsWithTheFormKey) {
  auto form = GenKeyEC();
  ASSERT_TRUE(form);
  auto form_text = EncodeFormPubKey(form->second);
  ASSERT_TRUE(form_text);
  rule({{"path", "/forms/submit"}, {"responses", {{{"status", 204}}}}});
  auto c = client();
  ASSERT_TRUE(c->EncryptAndSubmitFormDataWithToken(
      {.Token = "t1", .FormPub = *form_text, .Data = base::as_bytes("hello form"), .Attachments = {}}));
  ASSERT_TRUE(c->EncryptAndSubmitFormDataWithToken(
      {.Token = "t1", .FormPub = *form_text, .Data = {}, .Attachments = {{"a.txt", base::as_bytes("attached")}}}));
  auto reqs = requests("/forms/submit");
  ASSERT_EQ(reqs.size(), 2u);
  auto first = base::json::parse(reqs[0].body);
  auto second = base::json::parse(reqs[1].body);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->contains("attachments"));
  EXPECT_NE((*first)["publicKey"], (*second)["publicKey"]);

  auto open = [&](const Value& doc, const std::string& b64, bool zero_iv) -> std::string {
    auto peer = DecodeFormPubKey(doc["publicKey"].get<std::string>());
    EXPECT_TRUE(peer);
    auto secret = DeriveSharedSecret(form->first, *peer);
    EXPECT_TRUE(secret);
    auto data = base::base64_decode(b64);
    EXPECT_TRUE(data);
    std::string sealed = (zero_iv ? std::string(16, '\0') : std::string()) + std::string(base::as_text(*data));
    auto plain = decryptAESCBC(sealed, *secret);
    EXPECT_TRUE(plain);
    return plain ? std::string(base::as_text(*plain)) : "";
  };
  EXPECT_EQ(open(*first, (*first)["data"], true), "hello form");
  EXPECT_EQ(base::base64_decode((*second)["data"].get<std::string>())->size(), 16u);  // one padding block
  EXPECT_EQ(open(*second, (*second)["attachments"]["a.txt"], false), "attached");
}

TEST_F(Login, FormKeysOffTheCurveSendNothing) {
  auto r = client()->EncryptAndSubmitFormDataWithToken({.Token = "t", .FormPub = "AQ|Ag", .Data = {}, .Attachments = {}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("error deriving encryption key: ")) << r.error().text();
  EXPECT_EQ(requests().size(), 0u);
}

}  // namespace
}  // namespace morvane::testing

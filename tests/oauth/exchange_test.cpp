#include "oauth/exchange.h"

#include <gtest/gtest.h>

#include "base/http.h"
#include "fakes/providers/fake_providers.h"
#include "oauth/flows.h"

namespace oauth {
namespace {

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = fakes::FakeProviders::start();
    ASSERT_TRUE(f) << f.error().text();
    fake_ = std::move(*f);
    auto path = fake_->write_provider_settings();
    ASSERT_TRUE(path);
    auto all = OverrideProviders(BuiltInProviders(), *path);
    ASSERT_TRUE(all) << all.error().text();
    flows_ = std::make_unique<Flows>(Providers(std::move(*all)));
    base::http::ClientOptions o;
    o.proxy_from_environment = false;
    http_ = std::make_unique<base::http::Client>(o);
  }

  // Follows the authorization address to the fake, which redirects back
  // with the code and the state; gives (redirect_uri, code, state).
  std::tuple<std::string, std::string, std::string> authorize(const std::string& url) {
    base::http::ClientRequest req;
    req.url = url;
    auto resp = http_->send(req);
    EXPECT_TRUE(resp) << resp.error().text();
    if (!resp) return {};
    EXPECT_EQ(resp->status, 302) << resp->body;
    std::string location = resp->headers.get("Location");
    auto q = base::http::parse_query(location.substr(location.find('?') + 1));
    return {location.substr(0, location.find('?')), q.get("code"), q.get("state")};
  }

  std::unique_ptr<fakes::FakeProviders> fake_;
  std::unique_ptr<Flows> flows_;
  std::unique_ptr<base::http::Client> http_;
};

TEST_F(ExchangeTest, CodeForTokenWithSecretExceptForOneDrive) {
  for (const Provider p : {kBox, kDropbox, kGoogleDrive, kOneDrive}) {
    SCOPED_TRACE(p);
    ASSERT_TRUE(fake_->reset());
    auto url = flows_->GetAuthTokenURL(p, "8085");
    ASSERT_TRUE(url) << url.error().text();
    auto [redirect, code, state] = authorize(*url);
    ASSERT_FALSE(code.empty());
    auto verifier = flows_->CompleteFlow(p, state);
    ASSERT_TRUE(verifier) << verifier.error().text();
    const ProviderConfig* config = flows_->providers().find(p);
    ASSERT_NE(config, nullptr);
    auto token = ExchangeCode(*http_, *config, code, Providers::RedirectURL(p, *config, "8085"), *verifier);
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(token->AccessToken, fake_->fixture()[p]["token"].get<std::string>());
    EXPECT_EQ(token->TokenType, "Bearer");
    EXPECT_EQ(token->RefreshToken, "refresh-" + p);

    auto log = fake_->requests();
    ASSERT_TRUE(log);
    ASSERT_EQ(log->size(), 2u);
    const auto& post = (*log)[1];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(post.has_header("Authorization"));
    auto form = base::http::parse_query(post.body);
    EXPECT_EQ(form.get("grant_type"), "authorization_code");
    EXPECT_EQ(form.get("redirect_uri"), redirect) << "the same redirect address at start and at exchange";
    EXPECT_EQ(form.get("client_id"), config->clientID);
    EXPECT_EQ(form.has("client_secret"), p != kOneDrive);
    if (p != kOneDrive) {
      EXPECT_EQ(form.get("client_secret"), config->clientSecret);
    }
  }
}

TEST_F(ExchangeTest, RefusedGrantNamesNoSecret) {
  auto url = flows_->GetAuthTokenURL(kBox, "8085");
  ASSERT_TRUE(url);
  auto [redirect, code, state] = authorize(*url);
  ASSERT_TRUE(flows_->CompleteFlow(kBox, state));
  const ProviderConfig* config = flows_->providers().find(kBox);
  std::string wrongVerifier(86, 'A');
  auto token = ExchangeCode(*http_, *config, code, redirect, wrongVerifier);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(),
            "oauth2: cannot fetch token: 400 Bad Request: \"invalid_grant\" \"the grant was refused\"");
  // A code is good for one exchange only.
  auto again = ExchangeCode(*http_, *config, code, redirect, wrongVerifier);
  ASSERT_FALSE(again);
}

TEST_F(ExchangeTest, ReplyWithoutTokenFails) {
  ASSERT_TRUE(fake_->add_fault({{"path", "/oauth/box/token"}, {"status", 200}, {"json", {{"token_type", "Bearer"}}}}));
  const ProviderConfig* config = flows_->providers().find(kBox);
  auto token = ExchangeCode(*http_, *config, "c", "r", "v");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), "oauth2: server response missing access_token");
}

}  // namespace
}  // namespace oauth

#include "oauth/signin.h"

namespace oauth {
namespace {

TEST(SignInTarget, FourthElement) {
  EXPECT_EQ(providerFromTarget("/proxy/oauth/box"), "box");
  EXPECT_EQ(providerFromTarget("/proxy/oauth/box?x=1"), "box?x=1");
  EXPECT_EQ(providerFromTarget("/proxy/oauth/dropbox/accesstoken?code=c&state=s"), "dropbox");
  EXPECT_EQ(providerFromTarget("/proxy"), "");
}

TEST_F(ExchangeTest, SignInStartToRegisteredToken) {
  SignIn signIn(std::make_shared<Flows>(flows_->providers()), std::make_shared<base::http::Client>(http_->options()));
  auto bad = signIn.Start("/proxy/oauth/box?x=1", "8083");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "could not get auth token url unsupported provider");

  auto url = signIn.Start("/proxy/oauth/googledrive", "8083");
  ASSERT_TRUE(url) << url.error().text();
  auto [redirect, code, state] = authorize(*url);
  EXPECT_EQ(redirect, "http://127.0.0.1:8083/proxy/oauth/googledrive/accesstoken");

  auto wrongPath = signIn.Finish("/proxy/oauth/box/accesstoken", state, code, "8083", nullptr);
  ASSERT_FALSE(wrongPath);
  EXPECT_EQ(wrongPath.error().text(), "this sign-in was started for another storage provider");

  Token got;
  auto setup = [&](const Token& t, const Provider& p) -> base::Status {
    EXPECT_EQ(p, kGoogleDrive);
    got = t;
    return {};
  };
  ASSERT_TRUE(signIn.Finish("/proxy/oauth/googledrive/accesstoken", state, code, "8083", setup));
  EXPECT_EQ(got.AccessToken, "tok-google");

  auto url2 = signIn.Start("/proxy/oauth/box", "8083");
  ASSERT_TRUE(url2);
  auto [redirect2, code2, state2] = authorize(*url2);
  auto failing = [](const Token&, const Provider&) -> base::Status { return base::fail("client for the user already exists"); };
  auto st = signIn.Finish("/proxy/oauth/box/accesstoken", state2, code2, "8083", failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "could not setup api client client for the user already exists");

  auto url3 = signIn.Start("/proxy/oauth/dropbox", "8083");
  ASSERT_TRUE(url3);
  auto [redirect3, code3, state3] = authorize(*url3);
  auto noCode = signIn.Finish("/proxy/oauth/dropbox/accesstoken", state3, "", "8083", setup);
  ASSERT_FALSE(noCode);
  EXPECT_EQ(noCode.error().text(),
            "could not get access token oauth2: cannot fetch token: 400 Bad Request: \"invalid_grant\" \"the grant was "
            "refused\"");
}

}  // namespace
}  // namespace oauth

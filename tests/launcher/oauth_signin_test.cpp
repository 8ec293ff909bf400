// Storage sign-ins through the running application's server, against the
// fake providers.
#include <gtest/gtest.h>

#include "base/http.h"
#include "base/http_client.h"
#include "catalogue_support.h"
#include "fakes/backend/fake_backend.h"
#include "fakes/providers/fake_providers.h"
#include "fakes/upstream/test_pki.h"
#include "launcher/routing/middleware.h"
#include "launcher/app/app_server.h"
#include "launcher_fixture.h"

namespace launcher {

using routing::redactedURI;

namespace {

// Runs one real sign-in server against the fakes. providers_ is started once and shared by the
// whole suite, while backend_ is new for each test. SetUp leaves application "app" running as
// deployment "dep", because the accounts are registered with the running application's
// oauthManager.
class OAuthSignInTest : public LauncherFixture {
 protected:
  static void SetUpTestSuite() {
    LauncherFixture::SetUpTestSuite();
    auto f = fakes::FakeProviders::start();
    ASSERT_TRUE(f) << f.error().text();
    // Ownership passes from the result to the raw static pointer, so TearDownTestSuite must delete
    // it.
    providers_ = f->release();
  }
  static void TearDownTestSuite() {
    delete providers_;
    providers_ = nullptr;
  }

  // Reads providers_, so it may only run once SetUpTestSuite has started the fakes.
  Options launcherOptions() override {
    Options o = LauncherFixture::launcherOptions();
    auto path = providers_->write_provider_settings();
    EXPECT_TRUE(path);
    auto all = oauth::OverrideProviders(oauth::BuiltInProviders(), *path);
    EXPECT_TRUE(all) << all.error().text();
    // The overridden providers send both browser and token requests to the fakes. That is why the
    // tests expect authorization addresses that begin with providers_->url().
    o.sign_in = std::make_shared<oauth::SignIn>(std::make_shared<oauth::Flows>(oauth::Providers(std::move(*all))),
                                                std::make_shared<base::http::Client>());
    return o;
  }

  void SetUp() override {
    LauncherFixture::SetUp();
    // Without z there is no launcher to send requests to, so the remaining steps are skipped.
    // TearDown makes the same check.
    if (!z) return;
    ASSERT_TRUE(providers_->reset());
    clearCatalogue();
    auto b = fakes::FakeBackend::start();
    ASSERT_TRUE(b) << b.error().text();
    backend_ = std::move(*b);
    const auto& pki = *::signer::testing::testPKI();
    // The order matters: the application is uploaded first, then a deployment that names it, and
    // last the launch, which names both together with version 1.2.3.
    ASSERT_EQ(with_key("POST", "/zorurud/apps", testing::bundleOf("app", "1.2.3", testing::zipOf(testing::simpleApp()))).status,
              201);
    // The backend's address is spliced into the JSON text, so backend_ must be running before the
    // configuration is built.
    std::string config = R"({"applicationName":"app","deploymentName":"dep","logoAddress":"https://logo.example/a.png",)"
                         R"("baseURL":")" + backend_->http_url() + R"(","registrationToken":"tok"})";
    ASSERT_EQ(with_key("POST", "/zorurud/deployments", testing::deploymentOf(config, pki.root, "")).status, 201);
    auto launched = with_key("POST", "/zorurud/running",
                             R"({"application":"app","deployment":"dep","version":{"maj":1,"min":2,"pat":3}})");
    ASSERT_EQ(launched.status, 200) << launched.body;
  }
  void TearDown() override {
    // The answer is ignored because TearDown also runs after a failed SetUp, when no application
    // may be running.
    if (z) (void)with_key("DELETE", "/zorurud/running");
    LauncherFixture::TearDown();
  }

  // The provider's answer to the authorization address: its redirect back.
  std::string authorizeAtFake(const std::string& url) {
    base::http::ClientRequest req;
    req.url = url;
    // The 302 itself must come back unfollowed: its Location holds the code and state that the
    // test then serves to the launcher by hand.
    auto resp = base::http::Client().send(req);
    EXPECT_TRUE(resp) << resp.error().text();
    if (!resp) return {};
    EXPECT_EQ(resp->status, 302) << resp->body;
    return resp->headers.get("Location");
  }
  static std::string targetOf(const std::string& url) {
    auto u = base::http::parse_url(url);
    return u ? u->raw_path + "?" + u->raw_query : std::string();
  }
  // Falls back to the whole body when there is no JSON message, so a failed comparison shows what
  // was really sent.
  static std::string messageOf(const base::http::Response& r) {
    auto v = base::json::parse(r.body);
    return v && v->contains("message") ? (*v)["message"].get<std::string>() : r.body;
  }

  static fakes::FakeProviders* providers_;
  std::unique_ptr<fakes::FakeBackend> backend_;
};
fakes::FakeProviders* OAuthSignInTest::providers_ = nullptr;

TEST_F(OAuthSignInTest, EachProviderSignsInAndRegistersItsAccount) {
  struct Case {
    std::string provider, scope, redirectHost, accountID;
  };
  // The scopes are compared as whole strings, so their order counts. The account ID is the
  // provider's own identifier followed by "-" and the provider name.
  const Case cases[] = {
      {"box", "root_readwrite", "127.0.0.1", "11446498-box"},
      {"dropbox", "account_info.read files.metadata.read files.content.read", "127.0.0.1", "dbid:AAH4f99-dropbox"},
      {"googledrive", "https://www.googleapis.com/auth/drive.file", "127.0.0.1", "gil@example.org-googledrive"},
      {"onedrive",
       "https://graph.microsoft.com/User.Read https://graph.microsoft.com/email https://graph.microsoft.com/Files.Read "
       "https://graph.microsoft.com/Files.Read.All https://graph.microsoft.com/Files.Read.Selected "
       "https://graph.microsoft.com/profile",
       "localhost", "graph-user-1-onedrive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    ASSERT_TRUE(providers_->reset());
    const auto& fixture = providers_->fixture()[c.provider];
    auto start = with_key("GET", "/proxy/oauth/" + c.provider);
    ASSERT_EQ(start.status, 307) << start.body;
    std::string authURL = start.headers.get("Location");
    ASSERT_TRUE(authURL.starts_with(providers_->url() + "oauth/" + c.provider + "/authorize?")) << authURL;
    auto q = base::http::parse_query(authURL.substr(authURL.find('?') + 1));
    const std::string redirect = "http://" + c.redirectHost + ":8080/proxy/oauth/" + c.provider + "/accesstoken";
    EXPECT_EQ(q.get("client_id"), fixture["client_id"].get<std::string>());
    EXPECT_EQ(q.get("scope"), c.scope);
    EXPECT_EQ(q.get("redirect_uri"), redirect);
    EXPECT_EQ(q.get("code_challenge_method"), "S256");
    EXPECT_EQ(q.get("prompt"), c.provider == "googledrive" ? "consent" : "");

    std::string back = authorizeAtFake(authURL);
    ASSERT_TRUE(back.starts_with(redirect + "?")) << back;
    auto ret = get(targetOf(back));
    if (c.redirectHost == "localhost") {
      ret.host = "localhost:8080";
      ret.headers.set("Host", ret.host);
      auto moved = serve(ret);
      ASSERT_EQ(moved.status, 301);
      EXPECT_EQ(moved.headers.get("Location"), "http://127.0.0.1:8080" + targetOf(back));
      ret = get(targetOf(back));
    }
    auto done = serve(ret);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(done.body, oauth::kCompletionPage);

    auto log = providers_->requests();
    ASSERT_TRUE(log);
    const fakes::ProviderRequest* token = nullptr;
    // Keeps the last matching request. The pointer refers into log, which must stay alive while
    // token is used.
    for (const auto& r : *log)
      if (r.target == "/oauth/" + c.provider + "/token") token = &r;
    ASSERT_NE(token, nullptr);
    auto form = base::http::parse_query(token->body);
    EXPECT_EQ(form.get("redirect_uri"), redirect) << "the start's redirect address at the exchange";
    EXPECT_EQ(form.has("client_secret"), c.provider != "onedrive");

    auto user = z->RunningApp()->oauthManager->GetUser(c.accountID);
    ASSERT_TRUE(user) << user.error().text();
    EXPECT_EQ((*user)->Details.Provider, c.provider);
  }
  // The loop never restarts the application, so the accounts of all four rounds add up.
  EXPECT_EQ(z->RunningApp()->oauthManager->GetAllUsers().size(), 4u);
}

// Redaction depends on the path: the code is replaced on the sign-in return but kept for
// /config.js. The replacement is the escaped form of "[redacted]", and state stays readable.
TEST(OAuthSignInLog, ReturnCodeIsRedacted) {
  auto r = base::http::make_request("GET", "/proxy/oauth/box/accesstoken?code=c0de-secret&state=s");
  EXPECT_EQ(redactedURI(r), "/proxy/oauth/box/accesstoken?code=%5Bredacted%5D&state=s");
  auto other = base::http::make_request("GET", "/config.js?code=kept");
  EXPECT_EQ(redactedURI(other), "/config.js?code=kept");
}

TEST_F(OAuthSignInTest, RefusedStartsAndReturns) {
  // The same start without the query is not refused this way, so the extra parameter alone brings
  // the error.
  auto unsupported = with_key("GET", "/proxy/oauth/box?x=1");
  EXPECT_EQ(unsupported.status, 500);
  EXPECT_EQ(messageOf(unsupported), "could not get auth token url unsupported provider");
  EXPECT_NE(with_key("GET", "/proxy/oauth/box").status, 200);
  EXPECT_EQ(serve(get("/proxy/oauth/box")).status, 401) << "the start needs the session key";

  auto start = with_key("GET", "/proxy/oauth/dropbox");
  ASSERT_EQ(start.status, 307);
  std::string back = authorizeAtFake(start.headers.get("Location"));
  std::string target = targetOf(back);
  std::string boxTarget = target;
  // Only the provider segment changes, "/dropbox/" being nine characters long. Code and state stay
  // those of the Dropbox sign-in, so the refusal can only come from the provider mismatch.
  boxTarget.replace(boxTarget.find("/dropbox/"), 9, "/box/");
  auto wrong = serve(get(boxTarget));
  EXPECT_EQ(wrong.status, 500);
  EXPECT_EQ(messageOf(wrong), "this sign-in was started for another storage provider");
  ASSERT_EQ(serve(get(target)).status, 200) << "the flow stays pending for its own provider";
  // The successful return before this used up the sign-in, so repeating exactly the same target
  // now fails.
  auto reused = serve(get(target));
  EXPECT_EQ(reused.status, 500);
  EXPECT_EQ(messageOf(reused),
            "this sign-in was not started by Morvane Zorurud, has already completed, or has expired; start it again");
}

}  // namespace
}  // namespace launcher

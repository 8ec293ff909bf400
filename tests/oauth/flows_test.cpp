#include "oauth/flows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/http.h"

namespace oauth {
namespace {

using std::chrono::seconds;

std::map<Provider, ProviderConfig> testProviders() {
  auto all = BuiltInProviders();
  all[kBox].clientID = "box-id";
  all[kBox].clientSecret = "box-secret";
  all[kDropbox].clientID = "dbx-id";
  all[kOneDrive].clientID = "ms-id";
  all[kGoogleDrive].clientID = "g-id";
  return all;
}

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  Clock clock() {
    return [this] { return now; };
  }
};

base::http::QueryParams queryOf(const std::string& url) {
  return base::http::parse_query(url.substr(url.find('?') + 1));
}

TEST(Flows, AuthorizationAddressCarriesEveryParameter) {
  struct Case {
    Provider provider;
    std::string authPrefix, clientID, redirect, scope;
    bool googleExtras;
  };
  const Case cases[] = {
      {kBox, "https://account.box.com/api/oauth2/authorize?", "box-id",
       "http://127.0.0.1:8081/proxy/oauth/box/accesstoken", "root_readwrite", false},
      {kDropbox, "https://www.dropbox.com/oauth2/authorize?", "dbx-id",
       "http://127.0.0.1:8081/proxy/oauth/dropbox/accesstoken",
       "account_info.read files.metadata.read files.content.read", false},
      {kOneDrive, "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?", "ms-id",
       "http://localhost:8081/proxy/oauth/onedrive/accesstoken",
       "https://graph.microsoft.com/User.Read https://graph.microsoft.com/email https://graph.microsoft.com/Files.Read "
       "https://graph.microsoft.com/Files.Read.All https://graph.microsoft.com/Files.Read.Selected "
       "https://graph.microsoft.com/profile",
       false},
      {kGoogleDrive, "https://accounts.google.com/o/oauth2/auth?", "g-id",
       "http://127.0.0.1:8081/proxy/oauth/googledrive/accesstoken", "https://www.googleapis.com/auth/drive.file",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    Flows flows{Providers(testProviders())};
    auto url = flows.GetAuthTokenURL(c.provider, "8081");
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_TRUE(url->starts_with(c.authPrefix)) << *url;
    auto q = queryOf(*url);
    EXPECT_EQ(q.get("response_type"), "code");
    EXPECT_EQ(q.get("client_id"), c.clientID);
    EXPECT_EQ(q.get("redirect_uri"), c.redirect);
    EXPECT_EQ(q.get("scope"), c.scope);
    EXPECT_EQ(q.get("code_challenge_method"), "S256");
    EXPECT_EQ(q.has("client_secret"), false);
    EXPECT_EQ(q.get("prompt"), c.googleExtras ? "consent" : "");
    EXPECT_EQ(q.get("trigger_onepick"), c.googleExtras ? "true" : "");
    EXPECT_EQ(q.get("allow_multiple"), c.googleExtras ? "true" : "");

    std::string state = q.get("state");
    EXPECT_EQ(state.size(), 24u);
    EXPECT_TRUE(state.ends_with("=="));
    EXPECT_NE(url->find("state=" + state.substr(0, 22) + "%3D%3D"), std::string::npos) << "state percent-encoded";
    EXPECT_EQ(state.find_first_of("+/"), std::string::npos);
    std::string challenge = q.get("code_challenge");
    EXPECT_EQ(challenge.size(), 43u);

    auto verifier = flows.CompleteFlow(c.provider, state);
    ASSERT_TRUE(verifier) << verifier.error().text();
    EXPECT_EQ(verifier->size(), 86u);
    EXPECT_EQ(CodeChallenge(*verifier), challenge);
  }
}

TEST(Flows, KnownChallenge) {
  // RFC 7636, appendix B.
  EXPECT_EQ(CodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Flows, UnsupportedProvidersStoreNothing) {
  auto all = testProviders();
  all[kDropbox].clientID.clear();
  Flows flows{Providers(all)};
  for (const std::string p : {"dropbox", "box?x=1", "ftp", ""}) {
    SCOPED_TRACE(p);
    auto url = flows.GetAuthTokenURL(p, "8080");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text(), "unsupported provider");
  }
}

TEST(Flows, CompletesOnceForItsOwnProviderWithinTenMinutes) {
  FakeClock clock;
  Flows flows(Providers(testProviders()), clock.clock());
  const std::string notStarted =
      "this sign-in was not started by Morvane Zorurud, has already completed, or has expired; start it again";

  auto url = flows.GetAuthTokenURL(kDropbox, "8080");
  ASSERT_TRUE(url);
  std::string state = queryOf(*url).get("state");

  auto wrong = flows.CompleteFlow(kBox, state);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "this sign-in was started for another storage provider");

  clock.now += seconds(600);
  ASSERT_TRUE(flows.CompleteFlow(kDropbox, state)) << "600 s is not yet expired";
  auto again = flows.CompleteFlow(kDropbox, state);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), notStarted);

  auto late = flows.GetAuthTokenURL(kBox, "8080");
  ASSERT_TRUE(late);
  clock.now += seconds(601);
  auto expired = flows.CompleteFlow(kBox, queryOf(*late).get("state"));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), notStarted);

  auto never = flows.CompleteFlow(kBox, "never-started");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().text(), notStarted);
}

TEST(Flows, RandomSourceFailureIsReturned) {
  Flows flows(Providers(testProviders()), {}, [](size_t) -> base::Result<base::Bytes> {
    return base::fail("entropy exhausted");
  });
  auto url = flows.GetAuthTokenURL(kBox, "8080");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text(), "entropy exhausted");
}

TEST(Providers, FileOverridesOnlyTheMembersItNames) {
  auto dir = std::filesystem::temp_directory_path() / ("providers-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "p.json").string();
  std::ofstream(path) << R"({"box": {"clientID": "over-id", "apiURL": "http://127.0.0.1:1/box/"}})";
  auto all = OverrideProviders(BuiltInProviders(), path);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ((*all)[kBox].clientID, "over-id");
  EXPECT_EQ((*all)[kBox].apiURL, "http://127.0.0.1:1/box/");
  EXPECT_EQ((*all)[kBox].tokenURL, "https://api.box.com/oauth2/token");
  EXPECT_EQ((*all)[kOneDrive].authURL, "https://login.microsoftonline.com/common/oauth2/v2.0/authorize");

  std::ofstream(path) << R"({"ftp": {}})";
  auto bad = OverrideProviders(BuiltInProviders(), path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "providers file " + path + ": unknown provider ftp");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace oauth

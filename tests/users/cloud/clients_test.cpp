#include "users/cloud/clients.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "fakes/providers/fake_providers.h"

namespace users::cloud {
namespace {

std::string readAll(ReadStream& s) {
  std::string out;
  uint8_t buf[3];  // small reads cross piece boundaries
  for (;;) {
    auto n = s.Read(buf);
    EXPECT_TRUE(n) << n.error().text();
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_TRUE(s.Close());
  return out;
}

std::vector<std::string> ids(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.ID + "|" + f.Name + "|" + f.Type + "|" + std::to_string(f.Size));
  return out;
}

class CloudClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = fakes::FakeProviders::start();
    ASSERT_TRUE(f) << f.error().text();
    fake_ = f->release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(fake_->reset()); }

  static ClientSettings settings(const std::string& provider) {
    auto s = fake_->provider_settings()[provider];
    ClientSettings c;
    c.endpoints = {s["apiURL"].get<std::string>(), s["contentURL"].get<std::string>()};
    c.transport.caCertsPEM = fake_->ca_pem();
    return c;
  }
  static std::string token(const std::string& provider) {
    return fake_->fixture()[provider]["token"].get<std::string>();
  }
  static std::shared_ptr<OAuthClient> client(const std::string& provider, const ClientSettings& s) {
    if (provider == "box") return NewBoxClient(token(provider), s);
    if (provider == "dropbox") return NewDropBoxClient(token(provider), s);
    if (provider == "googledrive") return *NewGoogleClient(token(provider), s);
    return NewOneDriveClient(token(provider), s);
  }
  std::vector<fakes::ProviderRequest> log() {
    auto l = fake_->requests();
    EXPECT_TRUE(l);
    return l ? *l : std::vector<fakes::ProviderRequest>{};
  }

  static fakes::FakeProviders* fake_;
};
fakes::FakeProviders* CloudClientsTest::fake_ = nullptr;

TEST_F(CloudClientsTest, AccountDetailsAndDrives) {
  struct Case {
    std::string provider;
    UserDetails details;
    DriveResponse drive;
  };
  const Case cases[] = {
      {"box", {"11446498", "Ada Box", "11446498", "", "box"}, {"Home", "", "acct", "box", false, true}},
      {"dropbox",
       {"dbid:AAH4f99", "Dee Drop", "dee@example.org", "GB", "dropbox"},
       {"Home", "", "acct", "dropbox", false, true}},
      {"googledrive",
       {"gil@example.org", "Gil Google", "gil@example.org", "", "googledrive"},
       {"My Drive", "", "acct", "googledrive", false, true}},
      {"onedrive",
       {"graph-user-1", "Olly One", "olly@example.org", "", "onedrive"},
       {"Home", "", "acct", "onedrive", false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto account = client(c.provider, settings(c.provider));
    auto d = account->GetAccountDetails();
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(base::json::encode(*d), base::json::encode(c.details));
    auto drives = account->ListDrives("acct");
    ASSERT_TRUE(drives) << drives.error().text();
    ASSERT_EQ(drives->size(), 1u);
    EXPECT_EQ(base::json::encode(drives->front()), base::json::encode(c.drive));
    auto wrote = account->CreateFile("x");
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().text(), kReadOnlyClient);
  }
  for (const auto& r : log()) EXPECT_EQ(r.header("Authorization").rfind("Bearer tok-", 0), 0u) << r.target;
}

TEST_F(CloudClientsTest, RevokedTokenFailsEveryCall) {
  auto client = NewOneDriveClient("revoked", settings("onedrive"));
  auto d = client->GetAccountDetails();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "HTTP 401");
}

TEST_F(CloudClientsTest, BoxListsPagesAndFollowsContentWithoutToken) {
  auto client = NewBoxClient(token("box"), settings("box"));
  for (const std::string root : {"", "/"}) {
    auto files = client->ListDirectory(root);
    ASSERT_TRUE(files) << files.error().text();
    EXPECT_EQ(ids(*files), (std::vector<std::string>{"10|Docs|directory|0", "11|a.txt|file|9"}));
  }
  // Page size 2 and three entries, the web link among them: two requests each.
  int pages = 0;
  for (const auto& r : log()) pages += r.target.find("/folders/0/items?") != std::string::npos;
  EXPECT_EQ(pages, 4);

  auto meta = client->GetFileMetadata("/");
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(meta->ID, "0");
  EXPECT_EQ(meta->Type, "directory");
  EXPECT_EQ(meta->Perm, 0600u);
  auto file = client->GetFileMetadata("11");
  ASSERT_TRUE(file);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(file->ModTime), 1683356889);
  auto missing = client->GetFileMetadata("99");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "box: file 99: HTTP 404: Not Found");
  ASSERT_TRUE(fake_->add_fault({{"path", "/box/2.0/folders/98"}, {"status", 403}, {"json", {{"message", "no"}}}}));
  EXPECT_EQ(client->GetFileMetadata("98").error().text(), "box: file 98: HTTP 404: Not Found");
  EXPECT_EQ(client->ListDirectory("98").error().text(), "box: folder items 98: HTTP 403: no");

  ASSERT_TRUE(fake_->reset());
  auto stream = client->ReadFile("11");
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ(readAll(**stream), "hello box");
  auto requests = log();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].server, "api");
  EXPECT_EQ(requests[1].server, "download");
  EXPECT_FALSE(requests[1].has_header("Authorization"));
}

TEST_F(CloudClientsTest, DropboxPathsPagesAndNonASCIIDownload) {
  auto client = NewDropBoxClient(token("dropbox"), settings("dropbox"));
  auto root = client->ListDirectory("");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(ids(*root), (std::vector<std::string>{"/a.txt|a.txt|file|5", "/b.txt|b.txt|file|5",
                                                  "/c.txt|c.txt|file|7", "/Docs|Docs|directory|0"}));
  EXPECT_EQ(log().size(), 3u) << "list_folder and two continuations";
  EXPECT_EQ(log()[0].body,
            R"({"path":"","recursive":false,"include_media_info":false,"include_deleted":false,)"
            R"("include_has_explicit_shared_members":false,"include_mounted_folders":true,)"
            R"("include_non_downloadable_files":true})");
  EXPECT_EQ(root->back().ModTime, std::chrono::system_clock::time_point{});

  // The caller strips the leading "/" and passes the rest back.
  auto docs = client->ListDirectory("Docs");
  ASSERT_TRUE(docs) << docs.error().text();
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ(docs->front().ID, "/Docs/naïve 😀.txt");

  ASSERT_TRUE(fake_->reset());
  auto stream = client->ReadFile("Docs/naïve 😀.txt");
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ(readAll(**stream), "unicode dropbox");
  auto dl = log().at(0);
  EXPECT_EQ(dl.header("Dropbox-API-Arg"), R"({"path":"/Docs/na\u00efve \ud83d\ude00.txt"})");
  EXPECT_FALSE(dl.has_header("Content-Type"));
  EXPECT_EQ(dl.body, "");

  auto rootMeta = client->GetFileMetadata("");
  ASSERT_FALSE(rootMeta);
  EXPECT_EQ(rootMeta.error().text(), "[path-dne]: path does not exist: dropbox: HTTP 400");
  // The provider's failure stays the cause, and the caller decides by code.
  EXPECT_EQ(rootMeta.error().code(), "path-dne");
  ASSERT_NE(rootMeta.error().cause(), nullptr);
  EXPECT_EQ(rootMeta.error().cause()->text(), "dropbox: HTTP 400");
  auto gone = client->GetFileMetadata("gone.txt");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "path-dne");
  auto absent = client->GetFileMetadata("nope");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "[path-dne]: path does not exist: path/not_found/.");
  auto file = client->GetFileMetadata("a.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->ID, "/a.txt");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(file->ModTime), 1646370367);
}

TEST_F(CloudClientsTest, GoogleTopLevelExportsAndQuotedIDs) {
  auto made = NewGoogleClient(token("googledrive"), settings("googledrive"));
  ASSERT_TRUE(made);
  auto client = *made;
  auto root = client->ListDirectory("");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(ids(*root), (std::vector<std::string>{"dir1|Folder|directory|0", "doc1|Plan.docx|file|0",
                                                  "form1|Survey|file|0", "odd'dir\\x|Odd|directory|0"}));

  auto odd = client->ListDirectory("odd'dir\\x");
  ASSERT_TRUE(odd) << odd.error().text();
  EXPECT_EQ(ids(*odd), (std::vector<std::string>{"q1|quoted.txt|file|6"}));
  EXPECT_EQ(odd->front().ModTime, std::chrono::system_clock::time_point{}) << "an unparsable time is zero";
  EXPECT_EQ(googleChildrenQuery("a'b\\c"), "'a\\'b\\\\c' in parents and trashed = false");

  auto inner = client->GetFileMetadata("bin1");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->Size, 13);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(inner->ModTime), 1612325106);

  const std::pair<const char*, const char*> reads[] = {
      {"doc1", "DOCX-BYTES"}, {"form1", "PDF-BYTES"}, {"bin1", "binary google"}};
  for (const auto& [id, content] : reads) {
    auto s = client->ReadFile(id);
    ASSERT_TRUE(s) << id << ": " << s.error().text();
    EXPECT_EQ(readAll(**s), content);
  }
  auto missing = client->GetFileMetadata("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "[path-dne]: path does not exist: googleapi: Error 404: File not found: nope.");
  EXPECT_EQ(missing.error().code(), "path-dne");
  auto unreadable = client->ReadFile("nope");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "[path-dne]: path does not exist: googleapi: Error 404: File not found: nope.");
  EXPECT_EQ(unreadable.error().code(), "path-dne");
}

TEST_F(CloudClientsTest, OneDriveEveryPageAndTokenlessDownload) {
  auto client = NewOneDriveClient(token("onedrive"), settings("onedrive"));
  auto root = client->ListDirectory("");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(ids(*root), (std::vector<std::string>{"a!b|bang|directory|0", "i1|Docs|directory|0", "i2|one.txt|file|3",
                                                  "i3|three.txt|file|5", "i4|two.txt|file|3"}));
  auto meta = client->GetFileMetadata("");
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().text(), "Please provide the Item ID of the item.");

  ASSERT_TRUE(fake_->reset());
  auto s = client->ReadFile("i2");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(readAll(**s), "one");
  auto requests = log();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].server, "download");
  EXPECT_FALSE(requests[1].has_header("Authorization"));

  ASSERT_TRUE(fake_->add_fault({{"server", "download"}, {"path", "/onedrive/i3"}, {"status", 404}, {"body", "x"}}));
  auto refused = client->ReadFile("i3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "onedrive: download of i3 returned 404 Not Found");

  ASSERT_TRUE(fake_->add_fault({{"path", "/graph/v1.0/me/drives"}, {"status", 200}, {"json", {{"value", base::json::Value::array()}}}}));
  auto none = client->ListDrives("acct");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The listing routes of the four providers, as the fake's fault rules name them.
const std::map<std::string, std::string> kListingRoute = {{"box", "/box/2.0/folders/0/items"},
                                                         {"dropbox", "/dropbox/2/files/list_folder"},
                                                         {"googledrive", "/google/drive/v3/files?"},
                                                         {"onedrive", "/graph/v1.0/me/drive/root/children"}};

TEST_F(CloudClientsTest, ListingsThatPageForEverEnd) {
  using J = base::json::Value;
  const J none = J::array();
  const int64_t huge = int64_t{1} << 62;
  struct Case {
    std::string name, provider;
    J reply;  // every page the listing route gives ("{n}" counts them)
    ListingLimits limits;
    std::string error;
  } cases[] = {
      {"the same cursor", "dropbox", {{"entries", none}, {"cursor", "same"}, {"has_more", true}}, {},
       "dropbox: the listing of \"\" repeats its cursor"},
      {"a new cursor each page", "dropbox", {{"entries", none}, {"cursor", "c{n}"}, {"has_more", true}}, {.pages = 5},
       "dropbox: the listing of \"\" runs past 5 pages"},
      {"an entry each page", "dropbox",
       {{"entries", J::array({{{".tag", "file"}, {"name", "f{n}"}, {"size", 1}}})}, {"cursor", "c{n}"}, {"has_more", true}},
       {.entries = 7}, "dropbox: the listing of \"\" runs past 7 entries"},
      {"the same page token", "googledrive", {{"files", none}, {"nextPageToken", "same"}}, {},
       "[path-dne]: path does not exist: googledrive: the listing of \"dir1\" repeats its page token"},
      {"a new page token each page", "googledrive", {{"files", none}, {"nextPageToken", "t{n}"}}, {.pages = 5},
       "[path-dne]: path does not exist: googledrive: the listing of \"dir1\" runs past 5 pages"},
      {"a total count of 2^62", "box",
       {{"total_count", huge}, {"entries", J::array({{{"type", "file"}, {"id", "f{n}"}, {"name", "n{n}"}}})}},
       {.entries = 7}, "box: the listing of \"0\" runs past 7 entries"},
      {"web links for ever", "box",
       {{"total_count", huge}, {"entries", J::array({{{"type", "web_link"}, {"id", "w{n}"}, {"name", "w"}}})}},
       {.pages = 5}, "box: the listing of \"0\" runs past 5 pages"},
      {"a next link to itself", "onedrive",
       {{"value", none}, {"@odata.nextLink", "{api}graph/v1.0/me/drive/root/children"}}, {},
       "onedrive: the listing of \"\" repeats its next link"},
      {"a new next link each page", "onedrive",
       {{"value", none}, {"@odata.nextLink", "{api}graph/v1.0/me/drive/root/children?$skiptoken={n}"}}, {.pages = 5},
       "onedrive: the listing of \"\" runs past 5 pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + ": " + c.name);
    ASSERT_TRUE(fake_->reset());
    // Past 60 pages the route answers as it normally does, so a listing
    // that is not stopped still ends, with another result.
    ASSERT_TRUE(fake_->add_fault(
        {{"path", kListingRoute.at(c.provider)}, {"status", 200}, {"json", c.reply}, {"numbered", true}, {"times", 60}}));
    auto s = settings(c.provider);
    s.listing = c.limits;
    auto listed = client(c.provider, s)->ListDirectory(c.provider == "googledrive" ? "dir1" : "");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), c.error);
  }
}

TEST_F(CloudClientsTest, ListedNamesThatLeaveTheirFolderAreRefused) {
  using J = base::json::Value;
  const std::string nul("x\0y", 3);
  // (ID, name) of each listed entry; the ID is made from the name where the
  // provider does so.
  const std::vector<std::pair<std::string, std::string>> listed = {
      {"1", "a/b"}, {"2", ".."}, {"3", "."}, {"4", nul}, {"5", "ok.txt"}, {"", "no-id"}, {"7", ""}};
  auto reply = [&](const std::string& provider) {
    J entries = J::array();
    for (const auto& [id, name] : listed) {
      if (provider == "box") entries.push_back({{"type", "file"}, {"id", id}, {"name", name}, {"size", 1.0}});
      if (provider == "dropbox") entries.push_back({{".tag", "file"}, {"name", name}, {"size", 1}});
      if (provider == "googledrive")
        entries.push_back({{"id", id}, {"name", name}, {"mimeType", "text/plain"}, {"size", "1"}});
      if (provider == "onedrive") entries.push_back({{"id", id}, {"name", name}, {"size", 1}, {"file", J::object()}});
    }
    if (provider == "box") return J{{"total_count", entries.size()}, {"entries", entries}};
    if (provider == "dropbox") return J{{"entries", entries}, {"cursor", "c"}, {"has_more", false}};
    if (provider == "googledrive") return J{{"files", entries}};
    return J{{"value", entries}};
  };
  const std::string invalid = ": [invalid-file-name]: File name contains invalid characters";
  const std::vector<std::string> refused = {"|a/b|unknown|\"a/b\"" + invalid, "|..|unknown|\"..\"" + invalid,
                                            "|.|unknown|\".\"" + invalid,
                                            "|" + nul + "|unknown|\"x\\x00y\"" + invalid};
  const std::string noID = "|no-id|unknown|\"no-id\": listed without an ID";
  const std::map<std::string, std::vector<std::string>> rest = {
      {"box", {"5|ok.txt|file|", noID, "7||file|"}},
      {"dropbox", {"/ok.txt|ok.txt|file|", "/no-id|no-id|file|", "||unknown|\"\"" + invalid}},
      {"googledrive", {"5|ok.txt|file|", noID, "7||file|"}},
      {"onedrive", {"5|ok.txt|file|", noID, "7||file|"}},
  };
  for (const auto& [provider, tail] : rest) {
    SCOPED_TRACE(provider);
    ASSERT_TRUE(fake_->reset());
    ASSERT_TRUE(fake_->add_fault({{"path", kListingRoute.at(provider)}, {"status", 200}, {"json", reply(provider)}}));
    auto files = client(provider, settings(provider))->ListDirectory(provider == "googledrive" ? "dir1" : "");
    ASSERT_TRUE(files) << files.error().text();
    std::vector<std::string> got;
    for (const auto& f : *files) got.push_back(f.ID + "|" + f.Name + "|" + f.Type + "|" + f.Error);
    std::vector<std::string> want = refused;
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(CloudClientsTest, EchoedTokensAreRedacted) {
  using J = base::json::Value;
  const std::string seen = "refused Bearer [redacted] ([redacted]); bearer [redacted]";
  struct Case {
    std::string provider;
    int status;
    std::function<J(const std::string&)> body;
    std::string error;
  } cases[] = {
      {"box", 401, [](const std::string& t) { return J{{"message", t}}; }, "box: folder items 0: HTTP 401: " + seen},
      {"dropbox", 409, [](const std::string& t) { return J{{"error_summary", t}}; }, seen},
      {"googledrive", 401, [](const std::string& t) { return J{{"error", {{"code", 401}, {"message", t}}}}; },
       "[path-dne]: path does not exist: googleapi: Error 401: " + seen},
      {"onedrive", 401,
       [](const std::string& t) { return J{{"error", {{"code", "InvalidAuthenticationToken"}, {"message", t}}}}; },
       "InvalidAuthenticationToken - " + seen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    ASSERT_TRUE(fake_->reset());
    // The account's own token, with and without its scheme, and another.
    std::string echo = "refused Bearer " + token(c.provider) + " (" + token(c.provider) + "); bearer other.secret";
    ASSERT_TRUE(fake_->add_fault({{"path", kListingRoute.at(c.provider)}, {"status", c.status}, {"json", c.body(echo)}}));
    auto listed = client(c.provider, settings(c.provider))->ListDirectory(c.provider == "googledrive" ? "dir1" : "");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), c.error);
  }
}

TEST_F(CloudClientsTest, FourReadsAndAListingAtOnce) {
  auto client = NewDropBoxClient(token("dropbox"), settings("dropbox"));
  const std::pair<std::string, std::string> files[] = {
      {"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}, {"Docs/naïve 😀.txt", "unicode dropbox"}};
  std::string got[4];
  size_t listed = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        auto s = client->ReadFile(files[i].first);
        if (s) got[i] = readAll(**s);
      });
    threads.emplace_back([&] {
      auto l = client->ListDirectory("");
      if (l) listed = l->size();
    });
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], files[i].second);
  EXPECT_EQ(listed, 4u);
}

TEST_F(CloudClientsTest, StalledBodyFailsAndEarlyCloseAborts) {
  auto s = settings("onedrive");
  s.transport.stallTimeout = std::chrono::seconds(1);
  auto client = NewOneDriveClient(token("onedrive"), s);
  ASSERT_TRUE(fake_->add_fault(
      {{"server", "download"}, {"path", "/onedrive/i2"}, {"status", 200}, {"stall_ms", 4000}, {"body_prefix", "par"}}));
  auto stalled = client->ReadFile("i2");
  ASSERT_TRUE(stalled) << stalled.error().text();
  std::string got;
  base::Error failure;
  uint8_t buf[64];
  for (;;) {
    auto n = (*stalled)->Read(buf);
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "par");
  EXPECT_EQ(failure.text(), "no body data for 1s");

  ASSERT_TRUE(fake_->add_fault(
      {{"server", "download"}, {"path", "/onedrive/i4"}, {"status", 200}, {"stall_ms", 20000}, {"body_prefix", "tw"}}));
  auto early = client->ReadFile("i4");
  ASSERT_TRUE(early);
  auto n = (*early)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_TRUE((*early)->Close());
  auto after = (*early)->Read(buf);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "read of a closed stream");
}

TEST(CloudClientsTLS, OverHTTPSWithTheTestCA) {
  auto f = fakes::FakeProviders::start({}, true);
  ASSERT_TRUE(f) << f.error().text();
  auto s = (*f)->provider_settings()["onedrive"];
  ClientSettings c;
  c.endpoints = {s["apiURL"].get<std::string>(), s["contentURL"].get<std::string>()};
  c.transport.caCertsPEM = (*f)->ca_pem();
  auto client = NewOneDriveClient((*f)->fixture()["onedrive"]["token"].get<std::string>(), c);
  auto stream = client->ReadFile("i5");
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ(readAll(**stream), "inner onedrive");
  c.transport.caCertsPEM.clear();
  auto untrusted = NewOneDriveClient("t", c)->GetAccountDetails();
  ASSERT_FALSE(untrusted);
}

TEST(DropboxArg, EscapesEveryNonASCIICharacter) {
  EXPECT_EQ(dropboxArgHeader("/plain"), R"({"path":"/plain"})");
  EXPECT_EQ(dropboxArgHeader("/é\"<"), R"({"path":"/\u00e9\"<"})");
}

}  // namespace
}  // namespace users::cloud

#include "users/cloud/connect.h"

namespace users::cloud {
namespace {

TEST_F(CloudClientsTest, ConnectingTwiceReplacesTheAccount) {
  auto registry = NewUserManager();
  std::vector<std::string> forgotten;
  auto forget = [&](const std::string& id) -> base::Status {
    forgotten.push_back(id);
    registry->RemoveUser(id);
    return {};
  };
  for (int i = 0; i < 2; ++i) {
    auto client = NewProviderClient("box", token("box"), settings("box"));
    ASSERT_TRUE(client) << client.error().text();
    auto user = RegisterAccount(*client, *registry, forget);
    ASSERT_TRUE(user) << user.error().text();
    EXPECT_EQ(base::json::write(base::json::encode(**user)),
              R"({"id":"11446498-box","account_id":"11446498","name":"Ada Box","email":"11446498","country":"",)"
              R"("provider":"box"})");
  }
  EXPECT_EQ(forgotten, (std::vector<std::string>{"11446498-box", "11446498-box"}));
  EXPECT_EQ(registry->GetAllUsers().size(), 1u);

  auto unknown = NewProviderClient("ftp", "t", settings("box"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unsupported provider");
  auto revoked = RegisterAccount(*NewProviderClient("dropbox", "revoked", settings("dropbox")), *registry, forget);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().text(), "dropbox: HTTP 401");
  EXPECT_EQ(forgotten.size(), 2u) << "nothing is forgotten for an account that cannot be read";
}

}  // namespace
}  // namespace users::cloud

#include <cstdio>
#include <sys/wait.h>

namespace users::cloud {
namespace {

struct ProbeRun {
  int status = -1;
  std::string out;
};

ProbeRun probe(const std::string& settingsPath, const std::string& args) {
  std::string cmd = "ZORURUD_PROVIDERS='" + settingsPath + "' " PROBE_PATH " " + args + " 2>&1";
  ProbeRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST_F(CloudClientsTest, ProbeSpeaksToCloudProviders) {
  auto path = fake_->write_provider_settings();
  ASSERT_TRUE(path);
  auto read = probe(*path, "--provider dropbox --token tok-dropbox read 'Docs/naïve 😀.txt'");
  EXPECT_EQ(read.status, 0) << read.out;
  EXPECT_EQ(read.out, "unicode dropbox");
  auto details = probe(*path, "--provider onedrive --token tok-onedrive details");
  EXPECT_EQ(details.status, 0) << details.out;
  EXPECT_EQ(details.out,
            R"({"account_id":"graph-user-1","name":"Olly One","email":"olly@example.org","country":"","provider":"onedrive"})"
            "\n");
  auto gone = probe(*path, "--provider dropbox --token tok-dropbox meta gone.txt");
  EXPECT_EQ(gone.status, 4) << gone.out;
  EXPECT_EQ(gone.out, "error: [path-dne]: path does not exist\n");
  // A provider's failure wrapped as not found keeps the code.
  auto missing = probe(*path, "--provider googledrive --token tok-google meta nope");
  EXPECT_EQ(missing.status, 4) << missing.out;
  EXPECT_EQ(missing.out, "error: [path-dne]: path does not exist: googleapi: Error 404: File not found: nope.\n");
  auto noToken = probe(*path, "--provider box details");
  EXPECT_EQ(noToken.status, 1);
  EXPECT_TRUE(noToken.out.starts_with("error: missing --token\n")) << noToken.out;
}

}  // namespace
}  // namespace users::cloud

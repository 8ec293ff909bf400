#include "onedrive/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/providers/fake_providers.h"

namespace onedrive {
namespace {

// Adds the fake's token to every request.
class TokenClient : public HTTPClient {
 public:
  explicit TokenClient(std::string token) : token_(std::move(token)) {}
  base::Result<base::http::ClientResponse> Send(const base::http::ClientRequest& request) override {
    auto r = request;
    r.headers.set("Authorization", "Bearer " + token_);
    return plain_.Send(r);
  }

 private:
  std::string token_;
  PlainHTTPClient plain_;
};

class GraphTest : public ::testing::Test {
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
  void SetUp() override {
    ASSERT_TRUE(fake_->reset());
    client_ = std::make_unique<Client>(
        std::make_shared<TokenClient>(fake_->fixture()["onedrive"]["token"].get<std::string>()),
        fake_->url() + "graph/v1.0/", fake_->url() + "onedrive-api/v1.0/");
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    auto log = fake_->requests();
    EXPECT_TRUE(log);
    if (log)
      for (const auto& r : *log) out.push_back(r.method + " " + r.target);
    return out;
  }
  base::Status fault(const std::string& path, int status, base::json::Value body,
                     base::json::Value headers = base::json::Value::array()) {
    base::json::Value rule = {{"path", "/graph/v1.0/" + path}, {"status", status}, {"headers", headers}};
    if (body.is_string()) rule["body"] = body;
    else rule["json"] = body;
    return fake_->add_fault(rule);
  }

  static fakes::FakeProviders* fake_;
  std::unique_ptr<Client> client_;
  base::Context ctx_ = base::Context::background();
};
fakes::FakeProviders* GraphTest::fake_ = nullptr;

TEST_F(GraphTest, ChildrenPathsAndEscaping) {
  auto root = client_->DriveItems.List(ctx_, "");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->DriveItems.size(), 2u) << "one page only";
  EXPECT_FALSE(root->NextLink.empty());
  auto bang = client_->DriveItems.List(ctx_, "a!b");
  ASSERT_TRUE(bang) << bang.error().text();
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /graph/v1.0/me/drive/root/children",
                                                 "GET /graph/v1.0/me/drive/items/a%21b/children"}));
}

TEST_F(GraphTest, ListAllFollowsNextLinkOnTheServiceRootOnly) {
  auto all = client_->DriveItems.ListAll(ctx_, "");
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> names;
  for (const auto& i : *all) names.push_back(i.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"bang", "Docs", "one.txt", "three.txt", "two.txt"}));
  EXPECT_EQ(targets().size(), 3u);

  ASSERT_TRUE(fault("me/drive/root/children", 200,
                    {{"value", base::json::Value::array()}, {"@odata.nextLink", "http://127.0.0.2:9/steal"}}));
  auto off = client_->DriveItems.ListAll(ctx_, "");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "onedrive: next page \"http://127.0.0.2:9/steal\" is not on the service root");
}

TEST_F(GraphTest, ReplyForms) {
  struct Case {
    const char* name;
    int status;
    base::json::Value body;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"error in a 200", 200, {{"error", {{"code", "x"}, {"message", "y"}}}}, "x - y"},
      {"inner error date", 404, {{"error", {{"code", "x"}, {"message", "y"}, {"innerError", {{"date", "d"}}}}}}, "x - y (d)"},
      {"refusal without error body", 503, {{"detail", "busy"}}, "HTTP 503"},
      {"refusal with text body", 502, "Bad gateway", "HTTP 502"},
      {"empty 200", 200, "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    ASSERT_TRUE(fault("me", c.status, c.body));
    auto u = client_->User.GetCurrentUserDetails(ctx_);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().text(), c.error);
  }
}

TEST_F(GraphTest, NoContentLeavesTargetAndAcceptedGivesLocation) {
  ASSERT_TRUE(fault("me", 204, ""));
  base::json::Value target = "untouched";
  auto req = client_->NewRequest("GET", "me");
  ASSERT_TRUE(req);
  ASSERT_TRUE(client_->Do(&ctx_, *req, false, &target));
  EXPECT_EQ(target, "untouched");

  // A Location with a quote would break a spliced JSON text.
  ASSERT_TRUE(fault("me/drive/items/i2/copy", 202, "",
                    base::json::Value::array({base::json::Value::array({"Location", "http://127.0.0.1/mon?x=\"q\""})})));
  auto copied = client_->DriveItems.Copy(ctx_, "", "i2", "drive1", "i1", "copy.txt");
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(copied->Location, "http://127.0.0.1/mon?x=\"q\"");
  auto log = fake_->requests();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->back().body,
            R"({"name":"copy.txt","parentReference":{"id":"i1","path":"","driveId":"drive1"}})");

  ASSERT_FALSE(client_->Do(nullptr, *req, false, &target));
  EXPECT_EQ(client_->Do(nullptr, *req, false, &target).error().text(), "context must be non-nil");
}

TEST_F(GraphTest, NetworkFailureRedactsClientSecret) {
  Client offline(nullptr, "http://127.0.0.1:1/v1.0/");
  auto req = offline.NewRequest("GET", "me?client_secret=abc&x=1");
  ASSERT_TRUE(req);
  auto st = offline.Do(&ctx_, *req, false, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("Get \"http://127.0.0.1:1/v1.0/me?client_secret=REDACTED&x=1\": "))
      << st.error().text();
  EXPECT_EQ(st.error().text().find("abc"), std::string::npos);
  EXPECT_EQ(sanitizeURL("http://h/p?a=1"), "http://h/p?a=1");
}

TEST_F(GraphTest, RefusalsSendNothing) {
  Client noSlash(nullptr, fake_->url() + "graph/v1.0");
  auto bad = noSlash.NewRequest("GET", "me");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "BaseURL must have a trailing slash, but \"" + fake_->url() + "graph/v1.0\" does not.");

  std::vector<std::pair<base::Error, std::string>> cases;
  auto add = [&](auto r, std::string text) { cases.push_back({r.error(), std::move(text)}); };
  add(client_->DriveItems.Get(ctx_, ""), "Please provide the Item ID of the item.");
  add(client_->DriveItems.GetSpecial(ctx_, ""), "Please specify which special folder to use.");
  add(client_->DriveItems.CreateNewFolder(ctx_, "", "", ""), "Please provide the folder name.");
  add(client_->DriveItems.Delete(ctx_, "", ""), "Please provide the Item ID of the item to be deleted.");
  add(client_->DriveItems.Move(ctx_, "", "", "p"), "Please provide the Item ID of the item to be moved.");
  add(client_->DriveItems.Move(ctx_, "", "i", ""),
      "Please provide the destination, i.e. the ID of the new parent folder for the item.");
  add(client_->DriveItems.Rename(ctx_, "", "i", ""), "Please provide a new name for the item.");
  add(client_->DriveItems.Copy(ctx_, "", "", "", "p", "n"), "Please provide the Item ID of the item to be copied.");
  add(client_->DriveItems.Copy(ctx_, "", "i", "", "p", ""),
      "Please provide the name of the new item after the copy is done. OneDrive will reject item name which already "
      "exists in destination.");
  add(client_->DriveItems.UploadNewFile(ctx_, "", "", "/x"),
      "Please provide the destination, i.e. the ID of the parent folder for this new item.");
  add(client_->DriveItems.UploadToReplaceFile(ctx_, "", "", "i"), "Please provide the path to the file on local.");
  add(client_->DriveItems.UploadNewFile(ctx_, "", "p", std::filesystem::temp_directory_path().string()),
      "Only file is allowed to be uploaded here.");
  add(client_->DrivePermissions.Delete(ctx_, "", "", "perm"), "Please provide the Item ID of the item to be deleted.");
  add(client_->DriveAsyncJob.Monitor(ctx_, "http://127.0.0.2/v1.0/x"),
      "The given URL \"http://127.0.0.2/v1.0/x\" is not a OneDrive API URL.");
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text);
  EXPECT_TRUE(targets().empty());
}

TEST_F(GraphTest, ChunkSizeChecks) {
  auto path = (std::filesystem::temp_directory_path() / ("graph-upload-" + std::to_string(::getpid()))).string();
  std::ofstream(path) << "content";
  const std::pair<int64_t, std::string> cases[] = {
      {-1, "Size per split must be a positive number"},
      {62914560 + 327680, "Size per split must be lesser than 60MiB"},
      {1000, "Size per split should be a multiple of 320 KiB (327,680 bytes)"},
  };
  for (const auto& [size, text] : cases) {
    auto r = client_->DriveItems.UploadNewFileLarge(ctx_, "", "p", path, size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), text);
  }
  EXPECT_TRUE(targets().empty());
  std::filesystem::remove(path);
}

TEST_F(GraphTest, DeleteAndSearchSendTheirRequests) {
  ASSERT_TRUE(fault("me/drives/d%201/items/i%2F2", 204, ""));
  ASSERT_TRUE(client_->DriveItems.Delete(ctx_, "d 1", "i/2"));
  ASSERT_TRUE(fault("me/drive/root/search", 200, {{"value", base::json::Value::array()}}));
  ASSERT_TRUE(client_->DriveSearch.Search(ctx_, "it's"));
  EXPECT_EQ(targets(), (std::vector<std::string>{"DELETE /graph/v1.0/me/drives/d%201/items/i%2F2",
                                                 "GET /graph/v1.0/me/drive/root/search(q='it''s')"}));
}

TEST_F(GraphTest, MonitorUsesThePlainClient) {
  ASSERT_TRUE(fake_->add_fault({{"path", "/onedrive-api/v1.0/monitor"},
                                {"status", 200},
                                {"json", {{"status", "completed"}, {"percentageCompleted", 100.0}}}}));
  auto m = client_->DriveAsyncJob.Monitor(ctx_, fake_->url() + "onedrive-api/v1.0/monitor/1");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Status, "completed");
  auto log = fake_->requests();
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_FALSE(log->front().has_header("Authorization"));
}

}  // namespace
}  // namespace onedrive

// The running application's drive and account routes, over a local VM of
// in-memory databases and accounts with scripted clients.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "agentcore/util/crypto/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "catalogue_support.h"
#include "launcher/app/app_server.h"
#include "launcher_fixture.h"
#include "vmcontrol/storage/store.h"

namespace launcher {

using app::appServer;

namespace {

// An account client that offers its one drive, "SFTP" or "Home", as the
// providers' clients do (or fails to list), and records its close.
class ScriptedClient : public users::OAuthClient, public users::ClosableClient {
 public:
  explicit ScriptedClient(std::string provider, bool listFails = false)
      : provider_(std::move(provider)), listFails_(listFails) {}

  // Gives back the accountID it was asked with as the drive's UserID and picks the name by prefix:
  // "sftpreadwrite" gives "SFTP", "dropbox" and "box" give "Home".
  base::Result<std::vector<users::DriveResponse>> ListDrives(const std::string& accountID) override {
    if (listFails_) return base::fail("listing refused");
    users::DriveResponse home;
    home.Name = provider_.starts_with("sftp") ? "SFTP" : "Home";
    home.UserID = accountID;
    home.Provider = provider_;
    return std::vector<users::DriveResponse>{home};
  }
  // Only records the call, so a test can tell which account's client a sign-out closed.
  base::Status Close() override {
    closed = true;
    return {};
  }
  std::string_view Kind() const override { return "ScriptedClient"; }

  base::Result<std::unique_ptr<users::WriteStream>> CreateFile(const std::string&) override { return unused(); }
  base::Result<users::UserDetails> GetAccountDetails() override { return unused(); }
  base::Result<users::File> GetFileMetadata(const std::string&) override { return unused(); }
  base::Result<std::vector<users::File>> ListDirectory(const std::string&) override { return unused(); }
  base::Result<std::unique_ptr<users::ReadStream>> ReadFile(const std::string&) override { return unused(); }

  std::atomic<bool> closed{false};

 private:
  // Returns the bare error, which converts to a base::Result of any value type, so one helper
  // serves all five overrides above.
  static std::unexpected<base::Error> unused() { return base::fail("not used by the drive routes"); }
  std::string provider_;
  bool listFails_;
};

// Starts the launcher, installs app 1.2.3 with the deployment "dep" and launches it, leaving the
// running application in run. The local VM is not set up here: a test that needs drives calls
// setUpLocalVM itself, which lets others check the routes without one.
class DrivesApiTest : public LauncherFixture {
 protected:
  void SetUp() override {
    LauncherFixture::SetUp();
    // A fatal failure or skip in the base SetUp returns only from that function, so this one must
    // check for itself that there is a launcher to talk to.
    if (!z) return;
    CATALOGUE_REQUIRE_PKI();
    clearCatalogue();
    // The order matters: the deployment names the application, and the launch request below names
    // both together with the exact version 1.2.3.
    ASSERT_EQ(with_key("POST", "/zorurud/apps", testing::bundleOf("app", "1.2.3", testing::zipOf(testing::simpleApp()))).status,
              201);
    std::string config = R"({"applicationName":"app","deploymentName":"dep","logoAddress":"https://logo.example/a.png",)"
                         R"("baseURL":"https://127.0.0.1:9","registrationToken":"tok"})";
    ASSERT_EQ(with_key("POST", "/zorurud/deployments", testing::deploymentOf(config, pki.root, "")).status, 201);
    auto launched = with_key("POST", "/zorurud/running",
                             R"({"application":"app","deployment":"dep","version":{"maj":1,"min":2,"pat":3}})");
    ASSERT_EQ(launched.status, 200) << launched.body;
    run = z->RunningApp();
    ASSERT_TRUE(run);
  }
  void TearDown() override {
    if (z) (void)with_key("DELETE", "/zorurud/running");
    // The test's own reference goes before the base class takes the launcher down, so the running
    // application is not kept alive by the fixture past that point.
    run.reset();
    LauncherFixture::TearDown();
    // The error_code form keeps a failed clean-up from throwing out of TearDown. The folder goes
    // last, once the launcher that served it as a drive has been torn down.
    std::error_code ec;
    if (!vmRoot.empty()) std::filesystem::remove_all(vmRoot, ec);
  }

  Options launcherOptions() override {
    auto o = LauncherFixture::launcherOptions();
    // A sibling of the cache directory: a cacheDir of /tmp/x gives /tmp/x-vm. It is kept in a
    // member so that TearDown can remove it.
    vmRoot = cacheDir + "-vm";
    std::filesystem::create_directories(vmRoot);
    o.local_vm.letters = {{'C', vmRoot}};
    o.local_vm.handshakeIterations = 1000;
    return o;
  }
  // The run's local VM, whose one native drive is a folder of the test.
  void setUpLocalVM() {
    // An ASSERT that fails in this helper returns from the helper alone; the calling test goes on
    // and fails at its next request. The key is sent as base64 because DER is binary and cannot
    // stand in a JSON string.
    auto key = agentcore::util::crypto::GenerateRSAKey(2048);
    ASSERT_TRUE(key);
    auto der = agentcore::util::crypto::KeyToDER(*key->Public());
    ASSERT_TRUE(der);
    auto r = with_key("POST", "/proxy/vm/setup",
                      R"({"userID":"owner-1","publicKeyDER":")" + base::base64_encode(*der) +
                          R"(","morvaneHost":"127.0.0.1:9"})");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(run->hasLocalVM());
  }

  // Adds an account straight to the run's manager, with no sign-in. The returned pointer shares
  // the client with the account, so a test can still read closed after the account has been
  // removed.
  std::shared_ptr<ScriptedClient> connect(const std::string& id, const std::string& provider, bool listFails = false) {
    auto client = std::make_shared<ScriptedClient>(provider, listFails);
    auto user = std::make_shared<users::User>();
    user->ID = id;
    user->Details.AccountID = id.substr(0, id.find('-'));
    user->Details.Name = "Someone";
    user->Details.Provider = provider;
    user->Client = client;
    EXPECT_TRUE(run->oauthManager->AddUser(user));
    return client;
  }

  // Pastes its arguments into the JSON without escaping, so they must hold no quotes or
  // backslashes. It asks for readonly false whatever the drive type.
  static std::string mountBody(const std::string& name, const std::string& type, const std::string& account) {
    return R"({"name":")" + name + R"(","format":"cloud","driveType":")" + type + R"(","readonly":false,)" +
           R"("metadata":{"user_id":")" + account + R"("}})";
  }
  base::http::Response mount(const std::string& name, const std::string& type, const std::string& account) {
    return with_key("POST", "/proxy/drive", mountBody(name, type, account));
  }
  // The mounted drives that came from an account, by ID.
  std::map<std::string, base::json::Value> remoteDrives() {
    auto r = with_key("GET", "/proxy/drive/mounted");
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void. A body that does not
    // parse therefore gives an empty map beside the recorded failure.
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, base::json::Value> out;
    auto v = base::json::parse(r.body);
    EXPECT_TRUE(v && v->is_array()) << r.body;
    if (!v) return out;
    for (const auto& d : *v)
      if (d.value("type", "") != "native") out[d["id"].get<std::string>()] = d;
    return out;
  }

  std::shared_ptr<appServer> run;
  std::string vmRoot;
};

TEST_F(DrivesApiTest, ProvidersAndAccountsNeedNoLocalVM) {
  auto providers = with_key("GET", "/proxy/drives/providers");
  EXPECT_EQ(providers.status, 200);
  // The whole body is compared, so the order of the providers and of their fields is fixed too.
  // The two SFTP entries have an empty oauthURL, as no OAuth route is offered for them.
  EXPECT_EQ(providers.body,
            R"({"StorageProviders":[{"name":"Dropbox","id":"dropbox","oauthURL":"/proxy/oauth/dropbox"},)"
            R"({"name":"Google Drive","id":"googledrive","oauthURL":"/proxy/oauth/googledrive"},)"
            R"({"name":"OneDrive","id":"onedrive","oauthURL":"/proxy/oauth/onedrive"},)"
            R"({"name":"SFTP bidirectional","id":"sftpreadwrite","oauthURL":""},)"
            R"({"name":"SFTP inbound","id":"sftpreadonly","oauthURL":""},)"
            R"({"name":"Box","id":"box","oauthURL":"/proxy/oauth/box"}]})");

  EXPECT_EQ(with_key("GET", "/proxy/oauth").body, "[]");
  auto client = connect("42-dropbox", "dropbox");
  auto accounts = with_key("GET", "/proxy/oauth");
  EXPECT_EQ(accounts.status, 200);
  // The email and country that connect never sets appear as empty strings and are not left out.
  EXPECT_EQ(accounts.body,
            R"([{"id":"42-dropbox","account_id":"42","name":"Someone","email":"","country":"","provider":"dropbox"}])");

  auto out = with_key("DELETE", "/proxy/oauth", R"({"id":"42-dropbox"})");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "");
  EXPECT_TRUE(client->closed);
  EXPECT_EQ(with_key("GET", "/proxy/oauth").body, "[]");
  // Signing out an account that does not exist is answered like a success, so the request can be
  // repeated.
  EXPECT_EQ(with_key("DELETE", "/proxy/oauth", R"({"id":"nobody-box"})").status, 200);
}

TEST_F(DrivesApiTest, DriveRoutesAnswer424BeforeSetUp) {
  // With an account connected and a mount body that is otherwise acceptable, the absent VM is the
  // one reason left for the 424 answers.
  connect("42-dropbox", "dropbox");
  struct Case {
    std::string method, path, body;
  };
  const Case cases[] = {
      {"GET", "/proxy/drives", ""},
      {"GET", "/proxy/drive/mounted", ""},
      {"POST", "/proxy/drive", mountBody("Home", "dropbox", "42-dropbox")},
      {"DELETE", "/proxy/drive", R"({"id":"Home-42-dropbox"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = with_key(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 424);
    EXPECT_EQ(r.body, "no local VM server available\n");
  }
  setUpLocalVM();
  // The same route answers once the VM is there, with nothing else changed.
  EXPECT_EQ(with_key("GET", "/proxy/drives").status, 200);
}

TEST_F(DrivesApiTest, MountListAndUnmount) {
  setUpLocalVM();
  // With no accounts the answer is an empty array, not null.
  EXPECT_EQ(with_key("GET", "/proxy/drives").body, "[]");
  connect("42-dropbox", "dropbox");
  connect("me@127.0.0.1:22", "sftpreadwrite");
  connect("7-box", "box", /*listFails=*/true);

  auto home = mount("Home", "dropbox", "42-dropbox");
  ASSERT_EQ(home.status, 200) << home.body;
  // The drive ID is the name, a dash and the account ID: "Home" and "42-dropbox" give
  // "Home-42-dropbox". Later requests address the drive by it.
  EXPECT_EQ(home.body,
            R"({"name":"Home","drive_id":"Home-42-dropbox","user_id":"42-dropbox","provider":"dropbox",)"
            R"("mounted":true,"mainDrive":false})");
  ASSERT_EQ(mount("SFTP", "sftpreadwrite", "me@127.0.0.1:22").status, 200);

  auto drives = remoteDrives();
  ASSERT_EQ(drives.size(), 2u);
  const auto& d = drives["Home-42-dropbox"];
  EXPECT_EQ(d["diskNum"], -1);
  EXPECT_EQ(d["mountPath"], "Home-42-dropbox");
  EXPECT_EQ(d["device"], "Home-42-dropbox");
  EXPECT_EQ(d["format"], "cloud");
  // The mount asked for readonly false, yet the Dropbox drive is reported as read-only while the
  // sftpreadwrite one is not: the drive type decides, not the request. A false value is omitted
  // from the JSON, hence the contains check below.
  EXPECT_EQ(d["readonly"], true);
  EXPECT_EQ(d["initialized"], true);
  EXPECT_EQ(d["type"], "dropbox");
  EXPECT_EQ(d["metadata"]["id"], "42-dropbox");
  EXPECT_EQ(d["metadata"]["provider"], "dropbox");
  EXPECT_FALSE(drives["SFTP-me@127.0.0.1:22"].contains("readonly")) << "read-write: false, left out";

  // The same name and account give the same device name, which the drives table holds as unique.
  // The second insert fails there, and SQLite's own message reaches the client with a 500.
  auto again = mount("Home", "dropbox", "42-dropbox");
  EXPECT_EQ(again.status, 500);
  auto err = base::json::parse(again.body);
  ASSERT_TRUE(err) << again.body;
  EXPECT_EQ((*err)["errorCode"], "unknown");
  EXPECT_EQ((*err)["message"], "UNIQUE constraint failed: drives.device_name");

  // The failing account offers nothing; the others are listed with their
  // mounted state.
  auto list = base::json::parse(with_key("GET", "/proxy/drives").body);
  ASSERT_TRUE(list && list->is_array());
  ASSERT_EQ(list->size(), 2u);
  for (const auto& offered : *list) {
    // The order of the accounts is not assumed: each entry picks its expected values by its own
    // user_id.
    bool sftp = offered["user_id"] == "me@127.0.0.1:22";
    EXPECT_EQ(offered["name"], sftp ? "SFTP" : "Home") << offered.dump();
    EXPECT_EQ(offered["mounted"], true) << offered.dump();
    EXPECT_EQ(offered["drive_id"], sftp ? "SFTP-me@127.0.0.1:22" : "Home-42-dropbox") << offered.dump();
  }

  auto off = with_key("DELETE", "/proxy/drive", R"({"id":"Home-42-dropbox"})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, "");
  EXPECT_EQ(remoteDrives().count("Home-42-dropbox"), 0u);
  // An ID that matches no drive removes nothing and is no error. An empty ID is different; see
  // FailedUnmountIsReported.
  EXPECT_EQ(with_key("DELETE", "/proxy/drive", R"({"id":"no-such-drive"})").status, 200);
}

TEST_F(DrivesApiTest, SignOutRemovesTheAccountsDrivesAndClosesItsClient) {
  setUpLocalVM();
  auto dropbox = connect("42-dropbox", "dropbox");
  auto box = connect("7-box", "box");
  ASSERT_EQ(mount("Home", "dropbox", "42-dropbox").status, 200);
  ASSERT_EQ(mount("Work", "dropbox", "42-dropbox").status, 200);
  ASSERT_EQ(mount("Home", "box", "7-box").status, 200);
  // Three drives were mounted just above, so the rest of the list is the computer's own. There
  // must be at least one, or the check below that an empty account ID removes none of them would
  // prove nothing.
  auto nativeBefore = base::json::parse(with_key("GET", "/proxy/drive/mounted").body)->size() - 3;
  ASSERT_GT(nativeBefore, 0u);

  // The computer's own drives name no account, the empty one included.
  EXPECT_EQ(with_key("DELETE", "/proxy/oauth", R"({"id":""})").status, 200);
  EXPECT_EQ(base::json::parse(with_key("GET", "/proxy/drive/mounted").body)->size(), nativeBefore + 3);

  auto out = with_key("DELETE", "/proxy/oauth", R"({"id":"42-dropbox"})");
  EXPECT_EQ(out.status, 200) << out.body;
  auto left = remoteDrives();
  ASSERT_EQ(left.size(), 1u);
  // Both Dropbox drives are gone, and the Box drive stays although it is also named "Home": drives
  // are removed by account, not by name.
  EXPECT_EQ(left.begin()->first, "Home-7-box");
  EXPECT_TRUE(dropbox->closed);
  EXPECT_FALSE(box->closed);
  EXPECT_FALSE(run->oauthManager->GetUser("42-dropbox"));
}

TEST_F(DrivesApiTest, RefusedMountsStoreNothing) {
  setUpLocalVM();
  connect("42-dropbox", "dropbox");
  struct Case {
    std::string body, reply;
  };
  // The first two replies show the account ID that was looked up. The second body has no metadata,
  // so the ID in its reply is empty.
  const Case cases[] = {
      {mountBody("Home", "dropbox", "nobody-box"), "client for the user id :nobody-box , does not existfailed to get user\n"},
      {R"({"name":"Home","driveType":"dropbox"})", "client for the user id : , does not existfailed to get user\n"},
      // Another type would give the drive another kind's operator.
      {mountBody("Home", "sftpreadwrite", "42-dropbox"),
       "drive type \"sftpreadwrite\" is not the account's provider \"dropbox\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = with_key("POST", "/proxy/drive", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.reply);
  }
  // Here metadata is a string where an object is expected. Only the end of the reply is compared,
  // as the text before it is left open.
  auto badMeta = with_key("POST", "/proxy/drive", R"({"name":"Home","driveType":"dropbox","metadata":"42-dropbox"})");
  EXPECT_EQ(badMeta.status, 400);
  EXPECT_TRUE(badMeta.body.ends_with("failed to parse metadata\n")) << badMeta.body;
  // Checked once after all the refusals: if any of them had stored its drive before failing, it
  // would be listed here.
  EXPECT_TRUE(remoteDrives().empty());
}

TEST_F(DrivesApiTest, FailedUnmountIsReported) {
  setUpLocalVM();
  // An empty ID leaves the delete without a condition. The store refuses such a delete, which
  // would otherwise cover every drive, and the refusal is reported as a 500.
  auto r = with_key("DELETE", "/proxy/drive", R"({"id":""})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf8");
  EXPECT_EQ(r.body, "{\"errorCode\":\"unknown\",\"message\":\"WHERE conditions required\"}\n");
}

TEST_F(DrivesApiTest, UnreadableDriveStoreIsReported) {
  setUpLocalVM();
  connect("42-dropbox", "dropbox");
  auto db = run->vmStore()->GetTempDB();
  ASSERT_TRUE(db) << db.error().text();
  // Dropping the table through the store's own database makes each later query on drives fail
  // while the VM itself stays available, so the answer is 500 and not 424.
  ASSERT_TRUE((*db)->exec("DROP TABLE drives"));
  for (std::string path : {"/proxy/drives", "/proxy/drive/mounted"}) {
    auto r = with_key("GET", path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "{\"errorCode\":\"unknown\",\"message\":\"no such table: drives\"}\n") << path;
  }
  // Sign-out needs the account's drives before it can remove the account. When that lookup fails
  // it stops there, so no drive is left behind without its account.
  auto out = with_key("DELETE", "/proxy/oauth", R"({"id":"42-dropbox"})");
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(out.body,
            "{\"errorCode\":\"unknown\",\"message\":\"could not get drives of the user no such table: drives\"}\n");
  EXPECT_TRUE(run->oauthManager->GetUser("42-dropbox")) << "kept while its drives are unknown";
}

TEST_F(DrivesApiTest, UnreadableBodiesStayOutOfTheLog) {
  setUpLocalVM();
  // Captures from here on, after the set-up, so the lines checked below belong to the refused
  // requests.
  testing::LogCapture log;
  struct Case {
    std::string method, path;
  };
  const Case cases[] = {{"POST", "/proxy/drive"}, {"DELETE", "/proxy/drive"}, {"DELETE", "/proxy/oauth"}};
  // Each route gets two kinds of bad body: one cut off after a comma, which is a syntax error, and
  // one that is valid JSON with arrays where strings belong. Both carry the marker, since either
  // kind of error text could quote its input.
  for (const auto& c : cases)
    for (std::string body : {R"({"id":"tok-s3cr3t",)", R"({"id":["tok-s3cr3t"],"name":["tok-s3cr3t"]})"}) {
      SCOPED_TRACE(c.method + " " + c.path + " " + body);
      auto r = with_key(c.method, c.path, body);
      EXPECT_EQ(r.status, 400);
    }
  // Shows that the errors were logged at all; without it the loop below would also pass on an
  // empty log.
  EXPECT_TRUE(log.contains("error parsing request body: "));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

}  // namespace
}  // namespace launcher

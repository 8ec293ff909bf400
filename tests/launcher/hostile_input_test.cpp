// Inputs that once stopped the launcher or lost catalogue data: deep JSON,
// numbers no value holds, imports cut short or racing a delete.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "catalogue_support.h"
#include "launcher_fixture.h"
#include "support/wait.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::bundleOf;
using testing::deploymentOf;
using testing::regularConfig;
using testing::zipOf;

std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class HostileInput : public LauncherFixture {
 protected:
  void SetUp() override {
    LauncherFixture::SetUp();
    if (z) clearCatalogue();
  }
  base::http::Response call(const std::string& method, const std::string& target, std::string body = {}) {
    return with_key(method, target, std::move(body));
  }
  bool hasFile(int64_t file) { return fs::exists(z->Cache().applicationFilePath(file)); }
};

TEST_F(HostileInput, DeepJSONAndHugeNumbersAnswer400) {
  const std::string deep = nestedArrays(30000);
  struct Case {
    std::string method, target, body, reply;
  } cases[] = {
      {"PUT", "/zorurud/settings", deep, ""},
      {"PUT", "/zorurud/settings", R"({"applicationPort":1e400})", ""},
      {"PUT", "/zorurud/settings", R"({"applicationPort":-1e400})", ""},
      {"PUT", "/zorurud/deployments", R"({"deployment":1e400})",
       "bad json: json: cannot unmarshal number 1e400 into value of type float64"},
      {"DELETE", "/zorurud/apps", R"({"name":"a","version":{"maj":1e400}})",
       "Request is not of type 'iApplication'.\n"},
      {"POST", "/zorurud/running", R"({"deployment":"d","applicationPort":1e400})", ""},
  };
  for (const auto& k : cases) {
    auto r = call(k.method, k.target, k.body);
    EXPECT_EQ(r.status, 400) << k.method << " " << k.target << " " << k.body.substr(0, 40) << ": " << r.body;
    if (!k.reply.empty()) {
      EXPECT_EQ(r.body, k.reply) << k.target;
    }
  }
  EXPECT_EQ(call("GET", "/zorurud/settings").status, 200);
}

TEST_F(HostileInput, DeepDeploymentIsRefusedAndAStoredOneIsListedWithoutAddress) {
  CATALOGUE_REQUIRE_PKI();
  std::string deep = regularConfig("deep", R"(,"extra":)" + nestedArrays(40000));
  auto refused = call("POST", "/zorurud/deployments", deploymentOf(deep, pki.root, ""));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Malformed configuration file, does not follow standard.");

  // A row stored before the limit existed neither ends the listing nor
  // leaves it: it is listed without its address, so it can be removed.
  ASSERT_EQ(call("POST", "/zorurud/deployments", deploymentOf(regularConfig("fine"), pki.root, "")).status, 201);
  ASSERT_TRUE(z->Cache().database->exec(
      "INSERT INTO deps (app, name, logo, updt, rels, conf, csig, cert, lastLaunched) VALUES (?, ?, '', '', '', ?, "
      "'', '', 0)",
      {std::string("app"), std::string("deep"), deep}));
  auto listed = call("GET", "/zorurud/deployments");
  ASSERT_EQ(listed.status, 200);
  auto names = base::json::parse(listed.body).value();
  ASSERT_EQ(names.size(), 2u) << listed.body;
  EXPECT_EQ(names[0]["name"], "fine");
  EXPECT_EQ(names[1]["name"], "deep");
  EXPECT_EQ(names[1]["backendURL"], "");
}

TEST_F(HostileInput, StartUpTidiesAnImportCutShort) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  ASSERT_EQ(call("POST", "/zorurud/apps", bundleOf("kept", "1.0.0", zipOf(testing::simpleApp()))).status, 201);
  ASSERT_EQ(call("POST", "/zorurud/apps", bundleOf("cut", "1.0.0", zipOf(testing::simpleApp()))).status, 201);
  auto kept = z->Cache().getApplicationFileID("kept", {1, 0, 0, ""}).value();
  auto cut = z->Cache().getApplicationFileID("cut", {1, 0, 0, ""}).value();
  // What a crash mid-import leaves: the row, no file, a partial temporary
  // file; and a file whose row went away.
  fs::path dir = z->Cache().Directory;
  fs::rename(z->Cache().applicationFilePath(cut), dir / (std::to_string(cut) + ".szip.0011223344556677.tmp"));
  std::ofstream(dir / "999999.szip") << "orphan";
  std::ofstream(dir / "notes.txt") << "not ours";

  z->Cache().close();
  auto restarted = MorvaneZorurud::New(true, launcherOptions());
  ASSERT_TRUE(restarted) << restarted.error().text();
  z = std::move(*restarted);
  handler = z->getHandler();

  auto apps = base::json::parse(call("GET", "/zorurud/apps").body).value();
  EXPECT_TRUE(apps.contains("kept"));
  EXPECT_FALSE(apps.contains("cut"));
  EXPECT_TRUE(hasFile(kept));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "cache.db" && !e.path().filename().string().starts_with("cache.db-"))
      left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{std::to_string(kept) + ".szip", "notes.txt"}));
  fs::remove(dir / "notes.txt");
}

TEST_F(HostileInput, ImportAndDeleteOfOneVersionAreSerialised) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  const std::string bundle = bundleOf("race", "2.0.0", zipOf(testing::simpleApp()));
  ASSERT_EQ(call("POST", "/zorurud/apps", bundle).status, 201);

  // The second import stops with its file written and not yet in place;
  // the delete then arrives.
  fs::path marker = fs::path(TestAppData()) / "import-paused";
  ::setenv("ZORURUD_TEST_PAUSE_IMPORT", marker.c_str(), 1);
  std::thread importer([&] { EXPECT_EQ(call("POST", "/zorurud/apps", bundle).status, 201); });
  bool paused = test_support::waitUntil([&] { return fs::exists(marker); });
  ::unsetenv("ZORURUD_TEST_PAUSE_IMPORT");
  ASSERT_TRUE(paused);
  std::thread deleter([&] {
    EXPECT_EQ(call("DELETE", "/zorurud/apps", R"({"name":"race","version":{"maj":2,"min":0,"pat":0}})").status, 200);
  });
  // The delete must not finish while the import is paused: a while of it
  // is the test (one not held back is done by then).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fs::remove(marker);
  importer.join();
  deleter.join();

  // The delete went last: neither the row nor a file is left.
  EXPECT_FALSE(z->Cache().getApplicationFileID("race", {2, 0, 0, ""}));
  for (const auto& e : fs::directory_iterator(z->Cache().Directory))
    EXPECT_FALSE(e.path().string().find(".szip") != std::string::npos) << e.path();
}

}  // namespace
}  // namespace launcher

/*
 * Sends import, list, prefer and delete requests to the launcher's application and deployment
 * routes and compares the exact statuses and reply texts. Every test starts from a catalogue
 * emptied in SetUp and builds its own signed bundles or deployment files from the test PKI. State
 * carries over within a test: later listings and deletes depend on the imports before them, so the
 * order of the calls matters. Where a reply alone proves too little, the tests also look at the
 * cached file on disk or open it and serve its contents.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "catalogue_support.h"
#include "launcher/catalogue/app_bundle.h"
#include "launcher_fixture.h"
#include "zipfs/file_server.h"

namespace launcher {

using catalogue::checkAndOpenZIPFS;

namespace {

namespace fs = std::filesystem;
using testing::bundleOf;
using testing::deploymentOf;
using testing::regularConfig;
using testing::zipOf;

class CatalogueAPI : public LauncherFixture {
 protected:
  // A null z leaves the catalogue untouched, since there is then nothing to clear.
  void SetUp() override {
    LauncherFixture::SetUp();
    if (!z) return;
    clearCatalogue();
  }
  base::http::Response call(const std::string& method, const std::string& target, std::string body = {}) {
    return with_key(method, target, std::move(body));
  }
  // A body that does not parse is recorded as a failure together with its text, and a default
  // value is returned, so the caller has something to go on with.
  static base::json::Value json(const base::http::Response& r) {
    auto v = base::json::parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : base::json::Value();
  }
};

TEST_F(CatalogueAPI, ApplicationsImportListDelete) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  auto empty = call("GET", "/zorurud/apps");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{}");

  // The version text is split into parts: "1.2.3-beta" becomes maj 1, min 2, pat 3 and rel "beta".
  std::string bundle = bundleOf("demo", "1.2.3-beta", zipOf(testing::simpleApp()));
  auto first = call("POST", "/zorurud/apps", bundle);
  ASSERT_EQ(first.status, 201) << first.body;
  auto info = json(first);
  EXPECT_EQ(info["name"], "demo");
  EXPECT_EQ(base::json::write(info["version"]), R"({"maj":1,"min":2,"pat":3,"rel":"beta"})");
  // The build time is fixed by the bundle, 2024-03-07 13:00:00 UTC. The install time depends on
  // when the test runs, so it only gets a lower bound.
  EXPECT_EQ(info["built"], 1709816400);
  EXPECT_GT(info["installed"].get<int64_t>(), 1700000000);

  // Importing the same bundle again answers 201 but adds no second record: with 1.2.3 imported
  // next, the listing holds two versions, not three.
  EXPECT_EQ(call("POST", "/zorurud/apps", bundle).status, 201);
  ASSERT_EQ(call("POST", "/zorurud/apps", bundleOf("demo", "1.2.3", zipOf(testing::simpleApp()))).status, 201);
  auto listed = call("GET", "/zorurud/apps");
  EXPECT_EQ(listed.status, 200);
  auto apps = json(listed);
  ASSERT_EQ(apps["demo"].size(), 2u);
  EXPECT_FALSE(apps["demo"][0].contains("rel"));  // the untagged version first
  EXPECT_EQ(apps["demo"][1]["rel"], "beta");
  EXPECT_EQ(apps["demo"][1]["built"], 1709816400);

  // One bit is flipped 40 bytes before the end, inside the signed archive. The other bad upload
  // has 300 bytes, too few to hold even the header and signature. Both get the same reply, so the
  // client cannot tell the causes apart.
  std::string tampered = bundle;
  tampered[tampered.size() - 40] ^= 1;
  for (const std::string& bad : {std::string(300, 'x'), tampered}) {
    auto refused = call("POST", "/zorurud/apps", bad);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "The file you uploaded is either not a Morvane application, or has been tampered with.");
  }

  auto not_json = call("DELETE", "/zorurud/apps", "not json");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(not_json.body, "Request is not of type 'iApplication'.\n");
  // The name exists but version 9.0.0 does not, so a delete must match the version as well as the
  // name.
  auto unknown = call("DELETE", "/zorurud/apps", R"({"name":"demo","version":{"maj":9,"min":0,"pat":0}})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Application not found to delete.\n");

  // The path is looked up while the record still exists, so that the file can be checked for after
  // the delete.
  auto path = z->Cache().getApplicationPath("demo", {1, 2, 3, "beta"});
  ASSERT_TRUE(path) << path.error().text();
  auto removed = call("DELETE", "/zorurud/apps", R"({"name":"demo","version":{"maj":1,"min":2,"pat":3,"rel":"beta"}})");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "Application uninstalled!");
  EXPECT_FALSE(fs::exists(*path));

  // A file already removed by hand still lets the record go.
  auto other = z->Cache().getApplicationPath("demo", {1, 2, 3, ""});
  ASSERT_TRUE(other);
  fs::remove(*other);
  EXPECT_EQ(call("DELETE", "/zorurud/apps", R"({"name":"demo","version":{"maj":1,"min":2,"pat":3}})").status, 200);
  // Both versions are gone and the listing is back to "{}": the name does not stay behind with an
  // empty list.
  EXPECT_EQ(call("GET", "/zorurud/apps").body, "{}");
}

TEST_F(CatalogueAPI, DeploymentsImportListPreferDelete) {
  CATALOGUE_REQUIRE_PKI();
  auto empty = call("GET", "/zorurud/deployments");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");

  // The signer's certificate comes first and its issuer follows; the root itself is left out of
  // the file.
  std::string chain = pki.signer.cert_pem + pki.intermediate.cert_pem;
  std::string file = deploymentOf(regularConfig("dep-a"), pki.signer, chain);
  auto created = call("POST", "/zorurud/deployments", file);
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body,
            R"({"application":"app","name":"dep-a","logoURL":"https://logo.example/l.png",)"
            R"("backendURL":"https://backend.example:8443","updateRepo":"https://Repo.Example:444/x",)"
            R"("releases":["stable","beta"],"lastLaunched":0})");
  // A new deployment answers 201 and the same file again 200. The count of three further down
  // shows that no duplicate was stored.
  EXPECT_EQ(call("POST", "/zorurud/deployments", file).status, 200);

  // This configuration has "enclaves" and no backend, and is signed directly by the root key, so
  // it needs no certificates.
  std::string enclave = deploymentOf(R"({"name":"vault","logoURL":"https://l","enclaves":["e1","e2"]})", pki.root, "");
  EXPECT_EQ(call("POST", "/zorurud/deployments", enclave).status, 201);
  EXPECT_EQ(call("POST", "/zorurud/deployments", deploymentOf(regularConfig("dep-b"), pki.root, "")).status, 201);

  auto put = call("PUT", "/zorurud/deployments", R"({"deployment":"dep-a","appVersion":"1.2.3-rc1"})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "");
  // Setting a version for an unknown deployment also answers 200, but creates nothing, as the
  // later count shows.
  EXPECT_EQ(call("PUT", "/zorurud/deployments", R"({"deployment":"nobody","appVersion":"1"})").status, 200);
  auto bad_put = call("PUT", "/zorurud/deployments", "{");
  EXPECT_EQ(bad_put.status, 400);
  EXPECT_TRUE(bad_put.body.starts_with("bad json: ")) << bad_put.body;

  auto listed = call("GET", "/zorurud/deployments");
  ASSERT_TRUE(listed.body.ends_with("]\n"));
  auto list = json(listed);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]["name"], "vault");  // enclave deployments after every regular one
  EXPECT_EQ(base::json::write(list[2]["enclaves"]), R"(["e1","e2"])");
  // The order of the two regular deployments is left open, so they are told apart by name. The one
  // without a chosen version must lack the key altogether, not carry an empty one.
  for (int i = 0; i < 2; ++i) {
    if (list[i]["name"] == "dep-a") {
      EXPECT_EQ(list[i]["appVersion"], "1.2.3-rc1");
    } else {
      EXPECT_FALSE(list[i].contains("appVersion"));
    }
  }

  // The DELETE body is the bare name, not JSON. With quotes around it, the quotes count as part of
  // the name and nothing matches.
  auto quoted = call("DELETE", "/zorurud/deployments", "\"dep-a\"");
  EXPECT_EQ(quoted.status, 404);
  EXPECT_EQ(quoted.body, "Deployment not found to delete.\n");
  auto gone = call("DELETE", "/zorurud/deployments", "dep-a");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "Deployment uninstalled!");
  EXPECT_EQ(json(call("GET", "/zorurud/deployments")).size(), 2u);
}

TEST_F(CatalogueAPI, TamperedDeploymentsAreRefused) {
  CATALOGUE_REQUIRE_PKI();
  std::string chain = pki.signer.cert_pem + pki.intermediate.cert_pem;
  std::string good = deploymentOf(regularConfig("dep"), pki.signer, chain);
  // The separator is 18 characters long, so sep + 18 below is the first byte after it.
  auto sep = good.find("[ENDCONFIGURATION]");
  const std::string malformed = "Malformed configuration file, does not follow standard.";
  const std::string tampered = "This configuration has been tampered with. Installation refused.";
  // Faults in the layout or the JSON answer 400, while a failed signature or certificate chain
  // answers 401. "Changed after signing" adds one space after the opening brace: the JSON means
  // the same, but the signature covers the exact bytes.
  struct Case {
    const char* what;
    std::string file;
    int status;
    std::string body;
  } cases[] = {
      {"separator missing", good.substr(0, sep), 400, malformed},
      {"no signature block", good.substr(0, sep + 18), 400, malformed},
      {"configuration not an object", deploymentOf("[1]", pki.signer, chain), 400, malformed},
      {"changed after signing", "{ " + good.substr(1), 401, tampered},
      {"signed by a key outside the chain", deploymentOf(regularConfig("dep"), pki.direct_signer, chain), 401,
       tampered},
      {"intermediate without CA", deploymentOf(regularConfig("dep"), pki.signer_under_non_ca,
                                               pki.signer_under_non_ca.cert_pem + pki.non_ca_intermediate.cert_pem),
       401, tampered},
      {"foreign root", deploymentOf(regularConfig("dep"), pki.stranger_root, pki.stranger_root.cert_pem), 401, tampered},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/zorurud/deployments", c.file);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
  // None of the refused files may leave a record behind.
  EXPECT_EQ(call("GET", "/zorurud/deployments").body, "[]\n");
}

TEST_F(CatalogueAPI, InstalledBundleFilesAreServed) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  // The added file has 16 bytes, so the open range "bytes=10-" covers offsets 10 to 15, which are
  // the 6 bytes "abcdef".
  auto items = testing::simpleApp();
  items.push_back({.name = "assets/data.txt", .data = "0123456789abcdef"});
  ASSERT_EQ(call("POST", "/zorurud/apps", bundleOf("demo", "2.0.0", zipOf(items))).status, 201);
  auto path = z->Cache().getApplicationPath("demo", {2, 0, 0, ""});
  ASSERT_TRUE(path);
  // The file system is opened from the installed file in the cache, so this covers the whole way
  // from upload to serving.
  auto bundle_fs = checkAndOpenZIPFS(*path);
  ASSERT_TRUE(bundle_fs) << bundle_fs.error().text();
  auto serve = zipfs::FileServer(*bundle_fs);
  auto get = [&](const std::string& target, std::string range = {}) {
    auto r = base::http::make_request("GET", target);
    if (!range.empty()) r.headers.set("Range", range);
    return base::http::serve_in_process(serve, r);
  };
  auto index = get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>app</html>");
  EXPECT_EQ(index.headers.get("Content-Type"), "text/html; charset=utf-8");

  auto part = get("/assets/data.txt", "bytes=10-");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "abcdef");
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 10-15/16");

  // Names are case-sensitive and a file cannot be used as a folder. An unknown path gives a plain
  // 404 and does not fall back to index.html.
  for (const char* missing : {"/assets/none.txt", "/MAIN.JS", "/assets/data.txt/x"}) {
    auto r = get(missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.body, "404 page not found\n") << missing;
  }
}

}  // namespace
}  // namespace launcher

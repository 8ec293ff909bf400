/*
 * Tests the launcher's stored catalogue: a database of application versions and deployments, with
 * application bundles kept as files beside it. Each test gets its own directory and database from
 * the fixture and works through metaCache, sometimes changing a file or a row behind its back to
 * see what the next read reports. Application rows supply the id that names the bundle file, so
 * row and file have to be created, replaced and rolled back together. Deployments are signed with
 * test certificates, parsed, and stored as configuration, signature and chain, which are verified
 * again when the full configuration is read.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <utime.h>

#include "base/encoding.h"
#include "catalogue_support.h"
#include "launcher/catalogue/app_bundle.h"
#include "launcher/catalogue/deployment_file.h"
#include "launcher/catalogue/meta_cache.h"

namespace launcher {

using catalogue::DeploymentInfo;
using catalogue::iEnclaveDeployment;
using catalogue::IVersion;
using catalogue::metaCache;
using catalogue::openLauncherDatabaseWith;
using catalogue::parseDeployment;
using catalogue::readWholeFile;

namespace {

namespace fs = std::filesystem;
using testing::bundleOf;
using testing::deploymentOf;
using testing::regularConfig;
using testing::zipOf;

class RecordsTest : public ::testing::Test {
 protected:
  // The process id and the test name keep tests that run side by side apart, and the directory is
  // emptied first in case an earlier process with the same id left one. A failed ASSERT here keeps
  // the test body from running on an unopened cache.
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("zorurud-records-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto c = openLauncherDatabaseWith((dir / "cache.db").string(), std::chrono::seconds(10), 3,
                                      std::chrono::milliseconds(10));
    ASSERT_TRUE(c) << c.error().text();
    cache = *c;
  }
  // The database is closed before the directory that holds it is removed.
  void TearDown() override {
    cache.close();
    fs::remove_all(dir);
  }
  // Lists what lies beside the database, so a leftover temporary file shows up as well as the
  // bundles. Sorted because directory iteration has no fixed order.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != "cache.db") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir;
  metaCache cache;
};

TEST_F(RecordsTest, NewApplicationFindsOrCreates) {
  // The name and the full version, tag included, identify a row. A repeated call returns the same
  // file id with created false, while the beta tag makes a different row.
  auto a = cache.NewApplication("app", {1, 2, 3, ""});
  auto b = cache.NewApplication("app", {1, 2, 3, ""});
  auto c = cache.NewApplication("app", {1, 2, 3, "beta"});
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->created);
  EXPECT_FALSE(b->created);
  EXPECT_EQ(a->file, b->file);
  EXPECT_NE(c->file, a->file);

  // Ids only grow: a deleted row's id is never taken again.
  ASSERT_TRUE(cache.deleteApplication("app", {1, 2, 3, "beta"}));
  auto d = cache.NewApplication("app", {2, 0, 0, ""});
  ASSERT_TRUE(d);
  // The deleted beta row held the highest id, so a scheme based on the largest id still present
  // would hand it out again. The next id has to be one above it.
  EXPECT_EQ(d->file, c->file + 1);

  auto gone = cache.deleteApplication("app", {9, 9, 9, ""});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "application-not-found");
  auto id = cache.getApplicationFileID("nope", {1, 0, 0, ""});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "application-not-found");
}

TEST_F(RecordsTest, ListingOrderAndLatestVersion) {
  // Inserted out of order on purpose, so the expected order below can only come from the listing
  // itself.
  for (auto [name, v] : std::vector<std::pair<std::string, IVersion>>{
           {"app-b", {1, 9, 9, ""}}, {"app-a", {2, 0, 0, ""}}, {"app-a", {1, 10, 0, ""}},
           {"app-a", {1, 2, 3, "beta"}}, {"app-a", {1, 2, 3, ""}}, {"app-a", {1, 2, 3, "alpha"}}})
    ASSERT_TRUE(cache.NewApplication(name, v));
  auto apps = cache.getApplications();
  ASSERT_TRUE(apps) << apps.error().text();
  ASSERT_EQ(apps->size(), 2u);
  std::vector<std::string> a;
  for (const auto& v : apps->at("app-a")) a.push_back(v.String());
  // Versions compare number by number and not as text, so 1.10.0 follows 1.2.3. With equal numbers
  // the untagged version comes first and the tags follow alphabetically.
  EXPECT_EQ(a, (std::vector<std::string>{"{1 2 3 }", "{1 2 3 alpha}", "{1 2 3 beta}", "{1 10 0 }", "{2 0 0 }"}));

  auto latest = cache.GetLatestVersionApplication();
  ASSERT_TRUE(latest);
  // The latest version is taken over all applications together: 2.0.0 of app-a beats 1.9.9 of
  // app-b.
  EXPECT_EQ(*latest, (IVersion{2, 0, 0, ""}));
}

TEST_F(RecordsTest, LatestVersionPrefersUntaggedAndKeepsTheFirstTagged) {
  ASSERT_TRUE(cache.NewApplication("x", {1, 0, 0, "beta"}));
  ASSERT_TRUE(cache.NewApplication("x", {1, 0, 0, "alpha"}));
  auto tagged = cache.GetLatestVersionApplication();
  ASSERT_TRUE(tagged);
  EXPECT_EQ(*tagged, (IVersion{1, 0, 0, "alpha"}));  // first in the query's order; the next never compares above
  ASSERT_TRUE(cache.NewApplication("x", {1, 0, 0, ""}));
  // With equal numbers an untagged version counts as newer than a tagged one, although it is
  // listed before it.
  EXPECT_EQ(*cache.GetLatestVersionApplication(), (IVersion{1, 0, 0, ""}));
}

TEST_F(RecordsTest, InstallWritesTheFileAndReplacesIt) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  std::string first = bundleOf("app", "1.2.3", zipOf(testing::simpleApp()));
  auto second_items = testing::simpleApp();
  // Changes the content of one packed file, so the two bundles differ while name and version stay
  // the same.
  second_items[1].data = "console.log(2)";
  std::string second = bundleOf("app", "1.2.3", zipOf(second_items));

  auto id1 = cache.installApplication("app", {1, 2, 3, ""}, first);
  auto id2 = cache.installApplication("app", {1, 2, 3, ""}, second);
  ASSERT_TRUE(id1 && id2);
  // Installing the same version again keeps its id and therefore its file name, so one file
  // remains and it holds the second bundle's bytes.
  EXPECT_EQ(*id1, *id2);
  EXPECT_EQ(files(), std::vector<std::string>{std::to_string(*id1) + ".szip"});
  EXPECT_EQ(*readWholeFile(cache.applicationFilePath(*id1)), second);
  struct stat st{};
  ASSERT_EQ(::stat(cache.applicationFilePath(*id1).c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. The bundle must be accessible to its owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto path = cache.getApplicationPath("app", {1, 2, 3, ""});
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, (dir / (std::to_string(*id1) + ".szip")).string());
}

// Four threads install different bundles under one version, five rounds in a row. Which one wins
// is open, but the stored file must equal one of the four completely.
TEST_F(RecordsTest, ConcurrentImportsOfOneVersionNeverMixBytes) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  std::vector<std::string> bundles;
  for (int i = 0; i < 4; ++i) {
    auto items = testing::simpleApp();
    // Each bundle gets its own letter and length, from 200000 times 'a' up to 203000 times 'd', so
    // a file put together from two of them matches none.
    items[1].data = std::string(200000 + i * 1000, static_cast<char>('a' + i));
    bundles.push_back(bundleOf("app", "3.0.0", zipOf(items)));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int round = 0; round < 5; ++round) {
    threads.clear();
    for (const auto& b : bundles)
      threads.emplace_back([&, b] {
        if (!cache.installApplication("app", {3, 0, 0, ""}, b)) ++failures;
      });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(failures, 0);
  auto path = cache.getApplicationPath("app", {3, 0, 0, ""});
  // getApplicationPath also authenticates the bundle, so a damaged mixture would already fail
  // here, before the bytes are compared.
  ASSERT_TRUE(path) << path.error().text();
  auto bytes = readWholeFile(*path);
  EXPECT_NE(std::find(bundles.begin(), bundles.end(), *bytes), bundles.end());
  EXPECT_EQ(files().size(), 1u);  // no temporary file left behind
}

TEST_F(RecordsTest, FailedFirstWriteLeavesNoRowAndNoFile) {
  // The copy keeps working on the same database, but its Directory names a folder that does not
  // exist, so the row can be added while the file cannot be written.
  metaCache elsewhere = cache;
  elsewhere.Directory = (dir / "missing-folder").string();
  auto id = elsewhere.installApplication("app", {1, 0, 0, ""}, "bytes");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().text().starts_with("writing the application file: open ")) << id.error().text();
  auto apps = cache.getApplications();
  ASSERT_TRUE(apps);
  EXPECT_TRUE(apps->empty());
  EXPECT_TRUE(files().empty());

  // A failed rewrite of a stored version keeps its row.
  ASSERT_TRUE(cache.installApplication("app", {1, 0, 0, ""}, "v1"));
  // The clean-up after a failed write may remove only a row that the same call created. Here the
  // row belongs to the earlier install of v1 and has to stay.
  EXPECT_FALSE(elsewhere.installApplication("app", {1, 0, 0, ""}, "v2"));
  EXPECT_TRUE(cache.getApplicationFileID("app", {1, 0, 0, ""}));
}

TEST_F(RecordsTest, VerifiedPathCodes) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  std::string bundle = bundleOf("app", "1.0.0", zipOf(testing::simpleApp()));
  auto id = cache.installApplication("app", {1, 0, 0, ""}, bundle);
  ASSERT_TRUE(id);
  std::string path = cache.applicationFilePath(*id);

  // Flips one bit of the bundle and writes it back under the same name. The stream is a temporary,
  // so it is closed and flushed at the end of the statement, before the next read.
  bundle[700] ^= 1;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bundle;
  auto tampered = cache.getApplicationPath("app", {1, 0, 0, ""});
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().text(), "application-failed-authentication");

  fs::remove(path);
  // The row is still there and only its file is gone, which gives a different code from a version
  // that has no row at all.
  auto missing = cache.getApplicationPath("app", {1, 0, 0, ""});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "bad-application-file");

  auto unknown = cache.getApplicationPath("app", {7, 0, 0, ""});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "application-not-found");
}

TEST_F(RecordsTest, BackfillFillsRowsWhoseFilesExist) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  std::string bundle = bundleOf("app", "1.0.0", zipOf(testing::simpleApp()));
  auto kept = cache.installApplication("app", {1, 0, 0, ""}, bundle);
  auto lost = cache.installApplication("app", {2, 0, 0, ""}, bundle);
  ASSERT_TRUE(kept && lost);
  // Leaves a row without its file, while the other file gets a fixed modification time that the
  // backfill can be checked against.
  fs::remove(cache.applicationFilePath(*lost));
  struct utimbuf times{1650000000, 1650000000};
  ASSERT_EQ(::utime(cache.applicationFilePath(*kept).c_str(), &times), 0);

  testing::LogCapture log;
  cache.backfillApplicationTimes();
  // Both rows count, so installing alone does not fill in the times. The missing file is logged
  // and skipped without stopping the other row.
  EXPECT_TRUE(log.contains("Backfilling build/install times for 2 application file(s)"));
  EXPECT_TRUE(log.contains("Backfill: skipping application file " + std::to_string(*lost) + ": stat "));

  auto apps = cache.getApplications();
  ASSERT_TRUE(apps);
  const auto& list = apps->at("app");
  // Installed is the file's modification time as set above. Built has another value, so it does
  // not come from that time. The skipped row stays at 0, which is why the second run visits it
  // again.
  EXPECT_EQ(list[0].Installed, 1650000000);
  EXPECT_EQ(list[0].Built, 1709816400);
  EXPECT_EQ(list[1].Installed, 0);

  // Only the missing file's row is visited again.
  testing::LogCapture again;
  cache.backfillApplicationTimes();
  EXPECT_TRUE(again.contains("Backfilling build/install times for 1 application file(s)"));
}

TEST_F(RecordsTest, DeploymentKindsAndListing) {
  CATALOGUE_REQUIRE_PKI();
  // Signs a configuration, parses the signed result and stores its three parts, as an import
  // would. The result is returned unchecked so callers can look at both success and existed.
  auto store = [&](const std::string& config) {
    auto parsed = parseDeployment(deploymentOf(config, pki.signer, pki.signer.cert_pem + pki.intermediate.cert_pem));
    EXPECT_TRUE(parsed) << parsed.error().text();
    return cache.newDeployment(parsed->configuration, parsed->signature, parsed->certificateChain);
  };
  auto first = store(regularConfig("dep-one"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->existed);
  auto again = store(regularConfig("dep-one"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->existed);

  // An "enclaves" key that is null does not make an enclave deployment; the record is still a
  // DeploymentInfo. Without "releases" in the configuration, the fresh record has no list and
  // encodes it as null.
  auto bare = store(R"({"applicationName":"app","deploymentName":"bare","enclaves":null})");
  ASSERT_TRUE(bare);
  const auto& bare_info = std::get<DeploymentInfo>(bare->record.value);
  EXPECT_FALSE(bare_info.Releases);
  EXPECT_EQ(base::json::encode_text(bare->record),
            R"({"application":"app","name":"bare","logoURL":"","backendURL":"","updateRepo":"","releases":null,"lastLaunched":0})");

  // A list under "enclaves" selects the other record type, which takes its name from "name"
  // instead of "deploymentName" and encodes only name, logo and enclaves.
  auto enc = store(R"({"name":"vault","logoURL":"https://l","enclaves":["e1.example","e2.example"]})");
  ASSERT_TRUE(enc) << enc.error().text();
  EXPECT_TRUE(std::holds_alternative<iEnclaveDeployment>(enc->record.value));

  auto list = cache.getDeployments();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(base::json::encode_text(list->back()),
            R"({"name":"vault","logoURL":"https://l","enclaves":["e1.example","e2.example"]})");
  std::string listed;
  for (const auto& r : *list)
    if (auto* d = std::get_if<DeploymentInfo>(&r.value); d && d->Name == "bare") listed = base::json::encode_text(r);
  // Read back from the database, the same deployment has a list with one empty name, [""], where
  // the fresh record said null. Code that takes either form has to accept both.
  EXPECT_EQ(listed,
            R"({"application":"app","name":"bare","logoURL":"","backendURL":"","updateRepo":"","releases":[""],"lastLaunched":0})");

  // An array, cut-off JSON and two fields of the wrong type all return the same code. What exactly
  // was wrong goes to the log only, as the check after the loop shows.
  for (const char* bad : {"[1]", "{", R"({"enclaves":"not a list"})", R"({"deploymentName":7})"}) {
    testing::LogCapture log;
    auto r = cache.newDeployment(bad, "sig", {});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "bad-launch-configuration") << bad;
  }
  testing::LogCapture log;
  EXPECT_FALSE(cache.newDeployment("[1]", "sig", {}));
  EXPECT_TRUE(log.contains("deployment configuration is not a JSON object:"));
}

TEST_F(RecordsTest, ReimportResetsPreferredVersionAndLaunchTime) {
  CATALOGUE_REQUIRE_PKI();
  // Signed directly by the root, so the certificate chain can be empty.
  auto parsed = parseDeployment(deploymentOf(regularConfig("dep"), pki.root, ""));
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(cache.newDeployment(parsed->configuration, parsed->signature, parsed->certificateChain));
  ASSERT_TRUE(cache.setPreferredApplicationVersion("dep", "1.2.3-rc1"));
  cache.setLastLaunched("dep");
  auto before = cache.getDeployment("dep");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->AppVersion, "1.2.3-rc1");
  EXPECT_EQ(before->Releases, (std::vector<std::string>{"stable", "beta"}));
  auto listed = cache.getDeployments();
  ASSERT_TRUE(listed);
  EXPECT_GT(std::get<DeploymentInfo>(listed->at(0).value).LastLaunched, 0);

  // Storing the same deployment again replaces what the user's actions had added: the preferred
  // version goes from "1.2.3-rc1" to empty and the launch time back to 0, while the backend
  // address is still there.
  ASSERT_TRUE(cache.newDeployment(parsed->configuration, parsed->signature, parsed->certificateChain));
  auto after = cache.getDeployments();
  ASSERT_TRUE(after);
  const auto& d = std::get<DeploymentInfo>(after->at(0).value);
  EXPECT_EQ(d.AppVersion, "");
  EXPECT_EQ(d.LastLaunched, 0);
  EXPECT_EQ(d.BackendURL, "https://backend.example:8443");
}

// A stored configuration that no longer parses still lists its row, without
// an address, so the page can show it and remove it.
TEST_F(RecordsTest, RowWhoseConfigurationDoesNotParseIsListedWithoutAddress) {
  CATALOGUE_REQUIRE_PKI();
  auto parsed = parseDeployment(deploymentOf(regularConfig("dep"), pki.root, ""));
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(cache.newDeployment(parsed->configuration, parsed->signature, parsed->certificateChain));
  cache.setLastLaunched("dep");
  // Cuts the stored JSON off after the first key, directly in the table, since newDeployment would
  // refuse such a text.
  ASSERT_TRUE(cache.database->exec("UPDATE deps SET conf = '{\"baseURL\":'"));
  auto list = cache.getDeployments();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  const auto& d = std::get<DeploymentInfo>(list->front().value);
  EXPECT_EQ(d.Name, "dep");
  // The address is read out of the configuration text, so it is empty now. Launch time and
  // releases survive, so listing them does not depend on that text, and neither does deleting the
  // row.
  EXPECT_EQ(d.BackendURL, "");
  EXPECT_GT(d.LastLaunched, 0);
  EXPECT_EQ(d.Releases, (std::vector<std::string>{"stable", "beta"}));
  ASSERT_TRUE(cache.deleteDeployment("dep"));
  auto after = cache.getDeployments();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST_F(RecordsTest, StoredConfigurationIsVerifiedBeforeUse) {
  CATALOGUE_REQUIRE_PKI();
  auto parsed = parseDeployment(deploymentOf(regularConfig("dep"), pki.signer,
                                             pki.signer.cert_pem + pki.intermediate.cert_pem + pki.root.cert_pem));
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(cache.newDeployment(parsed->configuration, parsed->signature, parsed->certificateChain));
  auto config = cache.getDeploymentConfiguration("dep");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->Deployment, "dep");
  // Raw still holds keys as they were written in the configuration, here "releases".
  EXPECT_EQ(config->Raw.count("releases"), 1u);

  // Edits the stored text in place while the signature stays as it was, so the two no longer
  // match.
  ASSERT_TRUE(cache.database->exec("UPDATE deps SET conf = replace(conf, 'backend.example', 'backend.exampl3')"));
  testing::LogCapture log;
  auto tampered = cache.getDeploymentConfiguration("dep");
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().text(), "deployment-failed-authentication");
  EXPECT_TRUE(log.contains("stored configuration of deployment \"dep\" failed verification: "));
  // deploymentBaseURL does not check the signature: it returns the address as stored, so the
  // edited host comes back although the call above refused the same row.
  auto base_url = cache.deploymentBaseURL("dep");
  ASSERT_TRUE(base_url);
  EXPECT_EQ(*base_url, "https://backend.exampl3:8443");

  // The unary + turns each lambda into a plain function pointer. Without it every lambda has its
  // own type and the braced list could not be deduced.
  for (auto* f : {+[](metaCache& c) { return c.getDeploymentConfiguration("none").error().text(); },
                  +[](metaCache& c) { return c.deploymentBaseURL("none").error().text(); },
                  +[](metaCache& c) { return c.getDeployment("none").error().text(); },
                  +[](metaCache& c) { return c.deleteDeployment("none").error().text(); }})
    EXPECT_EQ(f(cache), "deployment-not-found");
}

TEST_F(RecordsTest, UpdateURLAndRepositoryHosts) {
  CATALOGUE_REQUIRE_PKI();
  auto parsed = parseDeployment(deploymentOf(regularConfig("dep"), pki.root, ""));
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(cache.newDeployment(parsed->configuration, parsed->signature, parsed->certificateChain));

  auto hosts = cache.updateRepositoryHosts();
  ASSERT_TRUE(hosts);
  EXPECT_EQ(*hosts, (std::set<std::string>{"repo.example"}));

  {
    // Three calls that change nothing and log nothing: the address already stored, an empty
    // address and an unknown deployment. The block ends this capture before the next one starts.
    testing::LogCapture log;
    cache.setUpdateURL("dep", "https://Repo.Example:444/x");  // already stored
    cache.setUpdateURL("dep", "");
    cache.setUpdateURL("other", "https://x");
    EXPECT_TRUE(log.lines().empty());
  }
  testing::LogCapture log;
  cache.setUpdateURL("dep", "https://[::1]:9/r");
  EXPECT_TRUE(log.contains("update url set for dep to https://[::1]:9/r"));
  // The new address replaces the old one, so repo.example is gone. An IPv6 host is listed without
  // its brackets and port.
  EXPECT_EQ(*cache.updateRepositoryHosts(), (std::set<std::string>{"::1"}));
  cache.setUpdateURL("dep", "::not a url::");
  // Text that is not a URL still replaces the earlier address but yields no host, so the result is
  // an empty set and not an error.
  EXPECT_TRUE(cache.updateRepositoryHosts()->empty());
}

}  // namespace
}  // namespace launcher

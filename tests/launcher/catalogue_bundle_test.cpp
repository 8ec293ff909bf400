/*
 * Checks how an application bundle is read: bytes 0 to 255 hold a text header with name and
 * version, 256 to 511 an RSA signature, and the zip archive starts at 512. The signature covers
 * only the archive, and metadata is given out only after it has been verified. Most tests build a
 * valid bundle and then change chosen bytes, so the offsets they use depend on this layout. The
 * rest cover the build time taken from the archive, the opening of a bundle as a file system, and
 * the root certificate with its PEM coding.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "catalogue_support.h"
#include "launcher/catalogue/app_bundle.h"
#include "launcher/catalogue/certificates.h"

namespace launcher {

using catalogue::checkAndOpenZIPFS;
using catalogue::checkApplicationSignature;
using catalogue::checkBuiltInRootCertificate;
using catalogue::checkRootCertificatePEM;
using catalogue::decodePEMBlocks;
using catalogue::encodePEM;
using catalogue::ExtractApplicationMetadata;
using catalogue::ExtractBuildTime;
using catalogue::IVersion;
using catalogue::masterCertificate;
using catalogue::parseApplicationHeader;

namespace {

using signer::ZipItem;
using testing::bundleOf;
using testing::bundleWithHeader;
using testing::zipOf;

// The header's word ends at the first space and must match as a whole. The name takes as much as
// it can: "app_1_2_3_4_5" gives name "app_1_2" and version 3.4.5. Leading zeros are dropped, and a
// number too big for 64 bits becomes INT64_MAX. A line break does not end the word, so it spoils
// the match.
TEST(BundleHeader, FirstWordMatchesThePattern) {
  struct Case {
    std::string header;
    bool ok;
    std::string name;
    IVersion version;
  } cases[] = {
      {"my_app_1_2_3", true, "my_app", {1, 2, 3, ""}},
      {"app_1_2_3_beta", true, "app", {1, 2, 3, "beta"}},
      {"app_1_2_3_rc_1", true, "app", {1, 2, 3, "rc_1"}},
      {"app_1_2_3_4_5", true, "app_1_2", {3, 4, 5, ""}},
      {"app_1_2_3 and then anything", true, "app", {1, 2, 3, ""}},
      {"app_01_002_3", true, "app", {1, 2, 3, ""}},
      {"app_99999999999999999999_0_0", true, "app", {INT64_MAX, 0, 0, ""}},
      {"app_1_2_3\nnext line", false, "", {}},
      {"app-1_2_3", false, "", {}},
      {"app_1_2", false, "", {}},
      {"app_1_2_3_", false, "", {}},
      {"_1_2_3", false, "", {}},
      {" app_1_2_3", false, "", {}},
      {"app_1_2_3_b\xc3\xa9ta", false, "", {}},
  };
  for (const auto& c : cases) {
    std::string bundle = c.header;
    // Padding with spaces ends the word and brings the bundle to 513 bytes, one more than header
    // and signature take up. No signature is needed here, since parseApplicationHeader does not
    // check it.
    bundle.resize(513, ' ');
    auto meta = parseApplicationHeader(bundle);
    EXPECT_EQ(bool(meta), c.ok) << c.header;
    if (!c.ok) {
      if (!meta) {
        EXPECT_EQ(meta.error().text(), "bad-app-meta") << c.header;
      }
      continue;
    }
    if (!meta) continue;
    EXPECT_EQ(meta->Name, c.name) << c.header;
    EXPECT_EQ(meta->Version, c.version) << c.header;
  }
  // 256 bytes without a space: the whole field is the word.
  std::string full = "app_1_2_3_" + std::string(246, 'x');
  // The prefix has 10 characters, and 10 + 246 = 256 fills the header exactly. The release must
  // keep all 246 characters and take nothing from the bytes after the field.
  std::string bundle = full + std::string(300, ' ');
  auto meta = parseApplicationHeader(bundle);
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(meta->Version.Release, std::string(246, 'x'));
}

TEST(BundleSignature, LengthAndTampering) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  // With 512 bytes or fewer no archive byte follows the signature, so these are refused by length,
  // with a different error from a failed signature.
  for (size_t n : {0, 300, 512}) {
    auto st = checkApplicationSignature(std::string(n, 'a'));
    ASSERT_FALSE(st) << n;
    EXPECT_EQ(st.error().text(), "not-an-application") << n;
  }
  // 513 bytes reach the RSA check.
  auto short_one = checkApplicationSignature(std::string(513, 'a'));
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().text(), "crypto/rsa: verification error");

  std::string good = bundleOf("demo", "1.2.3-beta", zipOf(testing::simpleApp()));
  ASSERT_TRUE(checkApplicationSignature(good));
  auto meta = ExtractApplicationMetadata(good);
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(meta->Name, "demo");
  EXPECT_EQ(meta->Version, (IVersion{1, 2, 3, "beta"}));
  // The stored signature is the raw 256 bytes from the bundle, not an encoded form.
  EXPECT_EQ(meta->signature, good.substr(256, 256));

  // The changed byte lies in the archive, so the signature fails and the still valid header is not
  // returned.
  std::string tampered = good;
  tampered[tampered.size() - 30] ^= 1;
  auto bad = ExtractApplicationMetadata(tampered);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "crypto/rsa: verification error");

  // The header is not signed, but a bad header is only reported once the signature holds.
  std::string renamed = good;
  // A hyphen is not allowed in the name, and the replacement keeps the length, so the signature
  // and archive stay at their offsets.
  renamed.replace(0, 4, "de-o");
  auto header_fail = ExtractApplicationMetadata(renamed);
  ASSERT_FALSE(header_fail);
  EXPECT_EQ(header_fail.error().text(), "bad-app-meta");

  // Signed by another key.
  auto stranger = signer::signPKCS1v15(pki.stranger_root.key_pem, good.substr(512));
  // This is a valid signature over the same archive bytes, put in place of the real one; only the
  // key differs.
  ASSERT_TRUE(stranger);
  std::string foreign = good;
  foreign.replace(256, 256, *stranger);
  EXPECT_FALSE(checkApplicationSignature(foreign));
}

// Unix time of 00:00 UTC on the given day: the days since 1970 times 86400. For 2024-03-07 that is
// 19789 × 86400 = 1709769600.
int64_t midnight(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count() * 86400;
}

TEST(BuildTime, IndexTimeElseChangelogDateElseZero) {
  auto at = [](int64_t t) { return signer::dosDateTime(t); };
  // 315532800 is 1980-01-01, the earliest date a DOS timestamp can hold. It stands for an entry
  // without a useful time, which sends the search on to the change log.
  auto [d1980, t1980] = at(315532800);
  auto [d2024, t2024] = at(1709816400);  // 2024-03-07 13:00:00 UTC
  auto item = [](std::string name, std::string data, std::pair<uint16_t, uint16_t> dt) {
    return ZipItem{.name = std::move(name), .data = std::move(data), .dos_date = dt.first, .dos_time = dt.second};
  };
  // The first dated heading counts, so this gives 2024-03-07 and not 2023-01-01. Several spaces
  // after "###" and months or days of one digit are accepted.
  std::string changelog = "# Changes\n\n###   4.1.5 (2024.3.7)\n- fixes\n### 4.1.4 (2023.1.1)\n";
  // A usable index.html time wins wherever the entry stands in the archive. Days up to 31 are
  // accepted and roll over, so 2023.2.30 becomes 2 March. Of two change logs the later entry wins,
  // even with the older date. In the 4096-byte case the heading starts at offset 4090 and is 16
  // bytes long, so its date lies past the cut.
  struct Case {
    const char* what;
    std::vector<ZipItem> items;
    int64_t want;
  } cases[] = {
      {"index.html after 2000", {item("index.html", "x", {d2024, t2024})}, 1709816400},
      {"index.html from 1980, change log dated",
       {item("index.html", "x", {d1980, t1980}), item("CHANGELOG.md", changelog, {d1980, t1980})},
       midnight(2024, 3, 7)},
      {"change log before index.html", {item("CHANGELOG.md", changelog, {d1980, t1980}), item("index.html", "x", {d2024, t2024})},
       1709816400},
      {"index.html in a folder is not the root's",
       {item("app/index.html", "x", {d2024, t2024}), item("CHANGELOG.md", "### v (2023.2.30)", {d1980, t1980})},
       midnight(2023, 3, 2)},
      {"the later change log wins",
       {item("CHANGELOG.md", "### a (2022.1.1)", {d1980, t1980}), item("CHANGELOG.md", "### b (2021.6.2)", {d1980, t1980})},
       midnight(2021, 6, 2)},
      {"year 2000 is too early", {item("CHANGELOG.md", "### 1 (2000.5.1)", {d1980, t1980})}, 0},
      {"month 13", {item("CHANGELOG.md", "### 1 (2024.13.1)", {d1980, t1980})}, 0},
      {"day 32", {item("CHANGELOG.md", "### 1 (2024.1.32)", {d1980, t1980})}, 0},
      {"heading not at a line start", {item("CHANGELOG.md", "x ### 1 (2024.1.2)", {d1980, t1980})}, 0},
      {"date past the first 4096 bytes",
       {item("CHANGELOG.md", std::string(4090, '\n') + "### 1 (2024.1.2)", {d1980, t1980})}, 0},
      {"nothing usable", {item("index.html", "x", {d1980, t1980})}, 0},
      {"time from the extended-timestamp field",
       {ZipItem{.name = "index.html", .data = "x", .dos_date = d1980, .dos_time = t1980, .unix_mtime = 1600000000}},
       1600000000},
  };
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  for (auto& c : cases) EXPECT_EQ(ExtractBuildTime(bundleOf("app", "1.0.0", zipOf(c.items))), c.want) << c.what;
}

TEST(BuildTime, UnreadableArchiveLogsAndGivesZero) {
  testing::LogCapture log;
  // Nothing follows the first 512 bytes, so the result is 0 without a log line. This must be
  // checked before the next call, because the capture keeps collecting lines.
  EXPECT_EQ(ExtractBuildTime(std::string(512, 'h')), 0);
  EXPECT_TRUE(log.lines().empty());
  // Now there are bytes where the archive should be, so the failed read is logged. The bundle is
  // not signed either, yet the message is about the zip: ExtractBuildTime does not check the
  // signature.
  EXPECT_EQ(ExtractBuildTime(std::string(512, 'h') + "no archive here"), 0);
  EXPECT_TRUE(log.contains("Could not read application bundle to determine its build time: zip: not a valid zip file"));
}

TEST(BundleServing, CheckAndOpenZIPFS) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  // The process ID in the folder name keeps test runs going on at the same time apart.
  auto dir = std::filesystem::temp_directory_path() / ("zorurud-bundle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "1.szip").string();
  std::string bundle = bundleOf("app", "1.0.0", zipOf(testing::simpleApp()));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened below.
  std::ofstream(path, std::ios::binary) << bundle;

  auto fs = checkAndOpenZIPFS(path);
  ASSERT_TRUE(fs) << fs.error().text();
  // The name is a fixed one and does not depend on the file's path.
  EXPECT_EQ((*fs)->String(), "zip(Morvane.zip)");
  auto f = (*fs)->Open("/main.js");
  ASSERT_TRUE(f);

  // Offset 600 is past 512 and so in the signed archive. The path opened a moment ago is now
  // refused, so each opening verifies the file's current contents.
  bundle[600] ^= 1;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bundle;
  auto changed = checkAndOpenZIPFS(path);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "crypto/rsa: verification error");

  auto missing = checkAndOpenZIPFS((dir / "2.szip").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (dir / "2.szip").string() + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(RootCertificate, StartUpCheck) {
  EXPECT_TRUE(checkBuiltInRootCertificate());
  auto root = masterCertificate();
  ASSERT_TRUE(root) << root.error().text();

  auto no_pem = checkRootCertificatePEM("not a certificate");
  ASSERT_FALSE(no_pem);
  EXPECT_EQ(no_pem.error().text(), "error malformed Quillon Labs public key (bad PEM)");

  // The PEM wrapping is well-formed here and only its content is wrong, which leads to the parsing
  // error and not the "bad PEM" one.
  auto bad = checkRootCertificatePEM(encodePEM("CERTIFICATE", "definitely not DER"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("error parsing Quillon Labs certificate: x509: ")) << bad.error().text();

  // PEM round trip keeps the DER.
  auto blocks = decodePEMBlocks("junk\n" + encodePEM("A", "one") + "between\n" + encodePEM("B", "two") + "tail");
  // Text before, between and after the blocks is skipped, and the blocks keep their order.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, "A");
  EXPECT_EQ(blocks[0].bytes, "one");
  EXPECT_EQ(blocks[1].bytes, "two");
}

}  // namespace
}  // namespace launcher

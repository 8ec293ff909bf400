// A tree of a real SFTP server on loopback copied into the fake vault.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "fakes/sshd/sshd_dial.h"
#include "fakes/sshd/sshd_fixture.h"
#include "fileops/uploader_env.h"
#include "users/sftp_clients.h"

namespace fileops {
namespace {

namespace stdfs = std::filesystem;

// The standard fixes the output of mt19937 for a given seed, so every run copies the same bytes
// and a failure can be repeated. Each draw gives one byte, its low eight bits.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

class RemoteUploadSFTP : public testing::UploaderEnv {
 protected:
  void SetUp() override {
    UploaderEnv::SetUp();
    std::string why = sshd_.Start();
    // Start answers with an empty string on success and otherwise with the reason. A skip in SetUp
    // also keeps the test body from running, so data_ is not used while still empty.
    if (!why.empty()) GTEST_SKIP() << why;
    data_ = sshd_.Home() + "/data";
  }
  void put(const std::string& rel, const std::string& content) {
    stdfs::create_directories(stdfs::path(data_ + "/" + rel).parent_path());
    std::ofstream(data_ + "/" + rel, std::ios::binary) << content;
  }
  // Hands the tree to the server's user and logs in. Call it after the last put: only entries that
  // exist by then change owner. lchown changes a link itself, not the file it points to.
  std::shared_ptr<users::OAuthClient> connect() {
    for (const auto& p : stdfs::recursive_directory_iterator(data_))
      ::lchown(p.path().c_str(), sshd_.Uid(), sshd_.Uid());
    auto s = ssh::Session::Dial(fakes::DialOptionsFor(sshd_));
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return nullptr;
    auto c = users::NewSFTPROClient(std::move(*s), data_);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }

  fakes::SshdFixture sshd_;
  std::string data_;
};

TEST_F(RemoteUploadSFTP, ATreeLandsEncryptedAndTaggedInTheVault) {
  base::json::Value small = {{"chunk_size", 4096}};
  // With chunks of 4096 bytes, exact.bin fills two to the last byte, plus1.bin leaves one byte for
  // a second chunk, and zero.bin has no content at all.
  ASSERT_TRUE(fake().control_call("POST", "/vault/config", &small));
  const std::map<std::string, std::string> files = {
      {"nested/deeper/d.txt", "deep"},
      {"zero.bin", ""},
      {"exact.bin", randomBytes(8192, 1)},
      {"plus1.bin", randomBytes(4097, 2)},
      {"a b%c.txt", "spaced out"},
      {"small.txt", std::string(100, 's')},
  };
  for (const auto& [rel, content] : files) put("top/" + rel, content);
  stdfs::create_directories(data_ + "/top/empty");
  stdfs::create_symlink("small.txt", data_ + "/top/link");  // listed with the link's own size, 9
  // The half second must be gone from the vault record, which is expected to say 1700000000000
  // milliseconds.
  timespec when[2] = {{1700000000, 500000000}, {1700000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (data_ + "/top/exact.bin").c_str(), when, 0), 0);
  auto client = connect();
  ASSERT_TRUE(client);

  auto out = upload(*newRemoteUploader(client), "SFTP-zrtest@127.0.0.1:22\\top");
  ASSERT_FALSE(out.result);
  // Reading the link yields the 100 bytes of small.txt against a listed size of 9, so this one
  // entry fails while the six files around it are still copied.
  EXPECT_EQ(out.result.error().text(), "top/link: [unknown] size changed during copy: listed 9, read 100");
  const auto* totals = out.result.error().find<UploadTotalsDetail>();
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->totals.TransferredFiles, 6);
  EXPECT_EQ(totals->totals.TransferredBytes, 4 + 8192 + 4097 + 10 + 100);
  // One total for each of the six files and one for the link that failed.
  EXPECT_EQ(out.sent.size(), 7u);

  // Folders keep their names; files carry their tag and decrypt to the source.
  std::string top = dirNamed(rootDir_, "top");
  ASSERT_FALSE(top.empty()) << entries(rootDir_).dump();
  EXPECT_FALSE(dirNamed(top, "empty").empty());
  std::string deeper = dirNamed(dirNamed(top, "nested"), "deeper");
  ASSERT_FALSE(deeper.empty());
  for (const auto& [rel, content] : files) {
    bool nested = rel.starts_with("nested/");
    std::string id = fileNamed(nested ? deeper : top, nested ? "d.txt" : rel);
    ASSERT_FALSE(id.empty()) << rel;
    EXPECT_EQ(plainContent(id), content) << rel;
  }
  EXPECT_EQ(fileNamed(top, "link"), "");

  bool escaped = false;
  for (const auto& q : requests()) {
    if (q.path == "/directories") continue;  // the fixture's own look-up of the root
    EXPECT_EQ(q.cookie, "MV_AUTH=the-session") << q.method << " " << q.path;
    // The stored name is the source name, a percent sign and the tag, all escaped in the path: the
    // space becomes %20 and both percent signs %25. The eight characters left over are the tag,
    // which needs no escaping.
    if (q.method == "PUT" && q.path.starts_with("/directories/" + top + "/a%20b%25c.txt%25")) {
      escaped = true;
      EXPECT_EQ(q.path.size(), ("/directories/" + top + "/a%20b%25c.txt%25").size() + 8) << q.path;
    }
    if (q.method == "POST" && q.path == "/files") {
      auto spec = base::json::parse(q.body);
      ASSERT_TRUE(spec) << q.body;
      EXPECT_EQ((*spec)["modified"].get<int64_t>() % 1000, 0) << q.body;
      if ((*spec)["name"] == "exact.bin") {
        EXPECT_EQ((*spec)["modified"].get<int64_t>(), 1700000000000) << q.body;
        EXPECT_EQ((*spec)["size"].get<int64_t>(), 8192);
      }
    }
  }
  // Without this, the length check above could pass by never having run.
  EXPECT_TRUE(escaped);
}

}  // namespace
}  // namespace fileops

/*
 * Drives the native file operator between a host folder, mapped as drive D, and the vault of the
 * base fixture. A test puts files under root_, uploads or downloads them through op_, and then
 * checks the outcome from several sides: vault entries, decrypted contents, recorded requests,
 * stream messages and captured log lines. Vault file names end in a generated tag, so files are
 * looked up by pattern, while directories are looked up by their plain name. The fixture's
 * recordings add up over a test, so a test that counts messages of a later step clears the earlier
 * ones first.
 */
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vmcontrol/drives/host_files.h"

#include "vmcontrol/drives/temp_dir.h"
#include "vmcontrol/drives/vault_env.h"
#include "vmcontrol/files/fileops/native.h"
#include "vmcontrol/files/fileops/native_vault.h"
#include "vmcontrol/log_capture.h"

namespace vmcontrol::files::fileops {

using agentcore::files::fileops::FileOperatorPtr;
using agentcore::files::fileops::GenerateFileTag;
using agentcore::files::fileops::TransferStats;

namespace {

namespace stdfs = std::filesystem;
using vmcontrol::testing::slurp;
using vmcontrol::testing::spit;

// Group 1 is the plain name, the rest a percent sign and eight characters of tag. The first group
// is greedy, so only the last nine characters are cut off: "a%b.txt%AbCd_-12" gives "a%b.txt".
const std::regex kTagged(R"(^(.*)%[A-Za-z0-9_-]{8}$)");

class NativeVault : public testing::VaultEnv {
 protected:
  // The base fixture goes first. The host folder must exist before tests write into it, and the
  // operator gets its mapping of D here, so a test that needs another mapping has to build a new
  // operator.
  void SetUp() override {
    VaultEnv::SetUp();
    root_ = drive_.path() + "/d";
    stdfs::create_directory(root_);
    NativeDeps deps;
    deps.mapper = platform::paths::HostPathMapper({{'D', root_}});
    op_ = NewNativeFileOperator(deps);
  }
  // Uploads with the agent's rights and collects the running totals.
  base::Result<TransferStats> upload(const std::string& path, const std::string& name,
                                     std::vector<TransferStats>* sent = nullptr) {
    // Nothing receives until Upload has returned on this same thread, so the totals wait in the
    // buffer of 64. A test with many more files would need a larger one or a reader of its own.
    base::Channel<TransferStats> progress(64);
    auto r = op_->Upload(vaultCtx(), path, name, "", rootDir_, "session-text", &progress, true);
    // Ends the loop below: it drains what is buffered and then gets no value, instead of waiting
    // for more.
    progress.close();
    while (auto t = progress.recv())
      if (sent) sent->push_back(*t);
    return r;
  }
  // The file ID behind the one entry of dirID named name + a tag.
  std::string fileNamed(const std::string& dirID, const std::string& name) {
    // Held in a variable because items() refers to the object it is called on, which has to
    // outlive the loop.
    auto es = entries(dirID);
    for (auto& [entry, e] : es.items()) {
      std::smatch m;
      // The first match wins, so with two uploads of one name the result is either of them. A
      // directory whose name looks tagged is passed over by the type check.
      if (std::regex_match(entry, m, kTagged) && m[1] == name && e["type"] == "File") return e["id"];
    }
    return "";
  }
  // Directories carry no tag, so the name is the key itself. A missing entry and a file of that
  // name both give "".
  std::string dirNamed(const std::string& dirID, const std::string& name) {
    auto es = entries(dirID);
    return es.contains(name) && es[name]["type"] == "Directory" ? es[name]["id"].get<std::string>() : "";
  }

  testing::TempDir drive_;
  std::string root_;
  // Knows drive D only; TheDrivesOwnDataIsNeverUploaded replaces it with one that knows a second
  // drive.
  FileOperatorPtr op_;
};

TEST_F(NativeVault, FileTagsAreNineURLSafeCharacters) {
  auto a = GenerateFileTag(), b = GenerateFileTag();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("^%[A-Za-z0-9_-]{8}$"))) << *a;
  // Eight places of 64 characters allow 2^48 tags, so two equal ones in a row would point to a
  // generator that repeats itself.
  EXPECT_NE(*a, *b);
}

TEST_F(NativeVault, UploadsATreeInWalkOrder) {
  stdfs::create_directories(root_ + "/top/sub/deeper");
  stdfs::create_directory(root_ + "/top/empty");
  spit(root_ + "/top/a.txt", "abc");
  spit(root_ + "/top/b.bin", "hello");
  spit(root_ + "/top/sub/c.txt", "four");
  spit(root_ + "/top/sub/deeper/d.txt", "d");
  std::vector<TransferStats> sent;
  auto r = upload("D:\\top", "", &sent);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->TransferredFiles, 4);
  // 3 + 5 + 4 + 1 bytes, for a.txt, b.bin, c.txt and d.txt.
  EXPECT_EQ(r->TransferredBytes, 13);
  ASSERT_EQ(sent.size(), 4u);
  // The totals run over the whole upload, one message per file, rather than starting again in each
  // folder.
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].TransferredFiles, static_cast<int64_t>(i + 1));
  // 3 + 5: no other two of the four sizes add up to 8, so this fixes a.txt and b.bin as the first
  // two files sent.
  EXPECT_EQ(sent[1].TransferredBytes, 8);

  std::string top = dirNamed(rootDir_, "top");
  ASSERT_FALSE(top.empty()) << entries(rootDir_).dump();
  std::string sub = dirNamed(top, "sub");
  std::string deeper = dirNamed(sub, "deeper");
  ASSERT_FALSE(deeper.empty());
  // A folder without files still gets a directory of its own in the vault.
  EXPECT_FALSE(dirNamed(top, "empty").empty());
  EXPECT_EQ(plainContent(fileNamed(top, "b.bin")), "hello");
  EXPECT_EQ(plainContent(fileNamed(deeper, "d.txt")), "d");

  // One file's calls in order: record, content, key, entry.
  std::vector<std::string> calls;
  std::string id = fileNamed(top, "a.txt");
  for (const auto& q : requests()) {
    // The exact "/files" matches the creation of each file, not just a.txt's. Only the first four
    // calls are compared below, and they belong to a.txt because it is the first file of the walk.
    if (q.path == "/files" || q.path.starts_with("/files/" + id) ||
        q.path.starts_with("/directories/" + top + "/a.txt"))
      calls.push_back(q.method + " " + q.path);
  }
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "POST /files");
  EXPECT_EQ(calls[1], "PUT /files/" + id + "/0");
  EXPECT_EQ(calls[2], "POST /files/" + id + "/keys");
  // The entry comes last, so the directory does not name the file before its content and key are
  // stored. The tag is random, hence the comparison of the beginning only.
  EXPECT_TRUE(calls[3].starts_with("PUT /directories/" + top + "/a.txt%")) << calls[3];
  for (const auto& q : requests())  // all but the fixture's own look-up of the root
    if (q.path != "/directories") {
      EXPECT_NE(q.cookie.find("session-text"), std::string::npos) << q.path;
    }

  // Each file's progress on a stream of its own: its name without tag.
  auto files = messages<agentcore::files::CurrentFileTransferStats>();
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.front().Type, "file");
  EXPECT_EQ(files.front().Name, "a.txt");
  EXPECT_EQ(files.front().TotalBytes, 3);
}

TEST_F(NativeVault, NamedFileTwiceAndFailedFiles) {
  spit(root_ + "/one.txt", "1");
  ASSERT_TRUE(upload("D:\\one.txt", "given.txt"));
  ASSERT_TRUE(upload("D:\\one.txt", "given.txt"));
  // Counted by hand, as fileNamed would stop at the first of the two. The tags differ, so the
  // second upload adds an entry instead of replacing the first.
  size_t named = 0;
  auto es = entries(rootDir_);
  for (auto& [entry, e] : es.items()) {
    std::smatch m;
    named += std::regex_match(entry, m, kTagged) && m[1] == "given.txt" && e["type"] == "File";
  }
  EXPECT_EQ(named, 2u);

  // A file the vault refuses still counts, with no bytes; the walk goes on.
  stdfs::create_directory(root_ + "/two");
  spit(root_ + "/two/x", "xx");
  spit(root_ + "/two/y", "yyy");
  // The first creation of a file gets status 500 and the next goes through, so x fails and y is
  // stored.
  rule({{"method", "POST"},
        {"path", "/files"},
        {"responses", {{{"status", 500}}, {{"pass", true}}}},
        {"repeat_last", false}});
  std::vector<TransferStats> sent;
  auto r = upload("D:\\two", "", &sent);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->TransferredFiles, 2);
  ASSERT_EQ(sent.size(), 2u);
  // The total sent after x: one file done, none of its 2 bytes added.
  EXPECT_EQ(sent[0].TransferredBytes, 0);
}

TEST_F(NativeVault, WithoutAProgressStreamTheFileStillGoesOnce) {
  spit(root_ + "/quiet.txt", "shh");
  // Session and backend are the working ones; only the opening of streams fails, so what the test
  // sees comes from that alone.
  auto ctx = agentcore::connection::WithRequestContext(
      base::Context::background(), session_, std::make_shared<agentcore::connection::MorvaneBackend>(client()),
      [](agentcore::connection::StreamDirection) -> base::Result<std::shared_ptr<agentcore::connection::Stream>> {
        return base::fail("no streams today");
      });
  base::Channel<TransferStats> progress(4);
  auto r = op_->Upload(ctx, "D:\\quiet.txt", "", "", rootDir_, "s", &progress, true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->TransferredFiles, 1);
  EXPECT_EQ(r->TransferredBytes, 0);  // the stream-less result carries only the size
  std::string id = fileNamed(rootDir_, "quiet.txt");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(plainContent(id), "shh");
  // One request for the content's first chunk: the attempt that found no stream did not send the
  // file a second time.
  EXPECT_EQ(requests("/files/" + id + "/0").size(), 1u);
}

TEST_F(NativeVault, LinksOutOfTheDriveAreNotUploaded) {
  testing::TempDir outside;
  spit(outside.path() + "/secret", "top secret");
  stdfs::create_directory(root_ + "/t");
  stdfs::create_symlink(outside.path() + "/secret", root_ + "/t/escape");
  spit(root_ + "/t/fine", "ok");
  std::vector<TransferStats> sent;
  auto r = upload("D:\\t", "", &sent);
  ASSERT_TRUE(r) << r.error().text();
  // The refused link counts as a file, like one the vault refuses, though it gets no entry.
  EXPECT_EQ(r->TransferredFiles, 2);
  std::string t = dirNamed(rootDir_, "t");
  EXPECT_EQ(fileNamed(t, "escape"), "");
  EXPECT_NE(fileNamed(t, "fine"), "");
  for (const auto& q : requests()) EXPECT_EQ(q.body.find("top secret"), std::string::npos);
}

// No drive's own data folder is copied, neither walked into (a drive's
// folder may hold another drive's) nor reached through a link.
TEST_F(NativeVault, TheDrivesOwnDataIsNeverUploaded) {
  testing::LogCapture log;
  // The second folder belongs to drive E, whose root is the folder e inside D, so a walk of D
  // meets both.
  for (const char* db : {"/.morvane", "/e/.morvane"}) {
    stdfs::create_directories(root_ + db);
    spit(root_ + db + "/drive.db", "db");
  }
  stdfs::create_directory(root_ + "/t");
  spit(root_ + "/t/ok", "fine");
  // Links to a data file and to a data folder, both placed in an ordinary folder, where the name
  // of the link gives nothing away.
  stdfs::create_symlink(root_ + "/.morvane/drive.db", root_ + "/t/db");
  stdfs::create_directory_symlink(root_ + "/e/.morvane", root_ + "/t/edb");
  NativeDeps deps;
  deps.mapper = platform::paths::HostPathMapper({{'D', root_}, {'E', root_ + "/e"}});
  op_ = NewNativeFileOperator(deps);

  auto scan = op_->ScanUploadTargets(vaultCtx(), {"D:\\"}, true, true);
  ASSERT_TRUE(scan) << scan.error().text();
  EXPECT_EQ(scan->FolderPaths, (std::vector<std::string>{"D:\\", "D:\\e", "D:\\t"}));
  EXPECT_EQ(scan->FilePaths, (std::vector<std::string>{"D:\\t\\ok"}));
  // Here the starting paths themselves lie in the data folders, one through the link and one by
  // its direct path. The scan succeeds and lists nothing.
  auto link = op_->ScanUploadTargets(vaultCtx(), {"D:\\t\\db", "E:\\.morvane\\drive.db"}, true, true);
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->FilePaths.empty());

  auto r = upload("D:\\", "all");
  ASSERT_TRUE(r) << r.error().text();
  // Only t/ok. Unlike the link out of the drive, entries of a data folder are left out of the
  // count altogether.
  EXPECT_EQ(r->TransferredFiles, 1);
  std::string all = dirNamed(rootDir_, "all");
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(dirNamed(all, ".morvane").empty());
  EXPECT_TRUE(dirNamed(dirNamed(all, "e"), ".morvane").empty());
  std::string t = dirNamed(all, "t");
  EXPECT_EQ(fileNamed(t, "db"), "");
  EXPECT_EQ(fileNamed(t, "edb"), "");
  EXPECT_NE(fileNamed(t, "ok"), "");
  // The four are .morvane, e/.morvane and the links t/db and t/edb, met once by the scan and once
  // by the upload: 2 * 4 + 2 = 10.
  size_t skipped = 0;
  for (const auto& l : log.lines()) skipped += testing::LogCapture::Has(l, "(a drive's own data folder)");
  EXPECT_EQ(skipped, 10u);  // four in each walk of the drive, two for the starts
}

TEST_F(NativeVault, ScanCountsWhatItWouldSend) {
  testing::LogCapture log;
  stdfs::create_directories(root_ + "/s/sub");
  spit(root_ + "/s/a", "abc");
  spit(root_ + "/s/sub/b", "12345");
  spit(root_ + "/s/.hidden", "zz");
  stdfs::create_directory_symlink(root_ + "/s/sub", root_ + "/s/link");
  // The false leaves hidden entries out. The missing second path is logged and skipped, and does
  // not fail the scan.
  auto r = op_->ScanUploadTargets(vaultCtx(), {"D:\\s", "D:\\missing"}, false, true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Totals.Type, "stats");
  EXPECT_EQ(r->Totals.TotalFiles, 2);
  // 3 for a and 5 for sub/b. Following the link to sub would count b again and give 13.
  EXPECT_EQ(r->Totals.TotalBytes, 8);
  EXPECT_EQ(r->Totals.TotalDirs, 2);
  EXPECT_EQ(r->FolderPaths, (std::vector<std::string>{"D:\\s", "D:\\s\\sub"}));
  // Taken before the second scan, so the checks below see the first scan's lines only.
  auto lines = log.lines();
  auto has = [&](const std::string& text) {
    for (const auto& l : lines)
      if (testing::LogCapture::Has(l, text)) return true;
    return false;
  };
  // The logged path has its backslashes doubled, which makes four of them in the literal.
  EXPECT_TRUE(has("skipping 'D:\\\\s\\\\.hidden' (hidden; use -all to upload even hidden paths)"));
  EXPECT_TRUE(has("skipping 'D:\\\\s\\\\link' (symlink to directory)"));
  EXPECT_TRUE(has("skipping 'D:\\\\missing' (failed to obtain info:"));

  auto all = op_->ScanUploadTargets(vaultCtx(), {"D:\\s"}, true, true);
  ASSERT_TRUE(all);
  // Now .hidden counts too. The link stays unfollowed even so, or there would be four.
  EXPECT_EQ(all->Totals.TotalFiles, 3);
}

// A chain of depth folders "d" below the host folder top, made and removed
// through open folders: its paths may be longer than the system names.
class FolderChain {
 public:
  // Each step opens the new folder relative to its parent and then closes the parent, so at most
  // two descriptors are open at any depth. Every level adds two characters to the path: 2000
  // levels make 4000, close to the 4096 bytes Linux takes for one path. If a step fails, bottom_
  // ends as -1.
  FolderChain(const std::string& top, size_t depth) : top_(top), depth_(depth) {
    stdfs::create_directory(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; i < depth && fd >= 0; ++i) {
      ::mkdirat(fd, "d", 0755);
      int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    bottom_ = fd;
  }
  ~FolderChain() {
    // Up from the bottom, each folder removed from its parent.
    int fd = bottom_;
    for (size_t i = 0; i < depth_ && fd >= 0; ++i) {
      // A folder must be empty before AT_REMOVEDIR can take it. Above the deepest one there is no
      // leaf, and the call fails without effect.
      for (const char* name : {"leaf"}) ::unlinkat(fd, name, 0);
      // The parent has to be opened through ".." before this descriptor is closed, since its path
      // may be too long to open by name.
      int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = up;
      if (fd >= 0) ::unlinkat(fd, "d", AT_REMOVEDIR);
    }
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    // By now top_ is normally empty and its path short. The error_code form keeps the destructor
    // from throwing.
    stdfs::remove_all(top_, ec);
  }
  // Puts a file "leaf" into the deepest folder.
  void leaf(std::string_view text) {
    // With bottom_ at -1 this fails with a bad descriptor, so a chain that could not be built
    // shows up here. The assertions leave only this method; the calling test goes on.
    int f = ::openat(bottom_, "leaf", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(f);
  }

 private:
  std::string top_;
  size_t depth_;
  // Owned: open from the constructor to the destructor, which closes it on its way up.
  int bottom_ = -1;
};

// Each entry of a walk costs the same at any depth: looking every path up
// again from the drive's root made the scan of a chain of 2000 folders take
// minutes. The upload's own cost is the vault's, one folder at a time.
TEST_F(NativeVault, DeepChainsAreWalkedWhole) {
  constexpr size_t kDepth = 2000;
  FolderChain chain(root_ + "/c", kDepth);
  chain.leaf("deep");
  // A guard against a hang only: the scan takes a fraction of a second.
  auto running =
      std::async(std::launch::async, [&] { return op_->ScanUploadTargets(vaultCtx(), {"D:\\c"}, true, true); });
  // A failure here does not end the test, as get() below still waits for the scan's answer.
  EXPECT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "no answer in 60 s";
  auto scan = running.get();
  ASSERT_TRUE(scan) << scan.error().text();
  // The 2000 folders "d" and the starting folder c itself.
  EXPECT_EQ(scan->Totals.TotalDirs, static_cast<int64_t>(kDepth + 1));
  EXPECT_EQ(scan->Totals.TotalFiles, 1);
  EXPECT_EQ(scan->Totals.TotalBytes, 4);
  ASSERT_EQ(scan->FilePaths.size(), 1u);
  EXPECT_TRUE(scan->FilePaths[0].ends_with("\\d\\d\\leaf")) << scan->FilePaths[0].substr(0, 40);

  constexpr size_t kUploaded = 60;
  FolderChain shorter(root_ + "/u", kUploaded);
  shorter.leaf("up");
  auto r = upload("D:\\u", "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->TransferredFiles, 1);
  EXPECT_EQ(r->TransferredBytes, 2);
  std::string dir = dirNamed(rootDir_, "u");
  // Goes down one vault directory per level and stops at the first one missing, which leaves dir
  // empty for the assertion below.
  for (size_t i = 0; i < kUploaded && !dir.empty(); ++i) dir = dirNamed(dir, "d");
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(plainContent(fileNamed(dir, "leaf")), "up");
}

// Past the bound a walk answers with a clear failure instead of going on.
TEST_F(NativeVault, WalksStopAtTheirDepthBound) {
  testing::LogCapture log;
  FolderChain chain(root_ + "/b", kMaxWalkDepth + 2);
  auto scan = op_->ScanUploadTargets(vaultCtx(), {"D:\\b"}, true, true);
  ASSERT_TRUE(scan) << scan.error().text();
  // The start and kMaxWalkDepth levels below it are counted; the chain has two levels more, which
  // are not. Reaching the bound does not fail the scan, it is logged.
  EXPECT_EQ(scan->Totals.TotalDirs, static_cast<int64_t>(kMaxWalkDepth + 1));
  size_t deep = 0;
  // The number is part of the text, so a change of kMaxWalkDepth has to be made here too.
  for (const auto& l : log.lines()) deep += testing::LogCapture::Has(l, "folders nested deeper than 4096 levels");
  EXPECT_EQ(deep, 1u);
}

TEST_F(NativeVault, DownloadsOntoTheDrive) {
  // Two full chunks take 2097152 bytes, the third the remaining 902848.
  std::string body(3000000, 'q');  // three chunks of 1 MiB
  spit(root_ + "/big", body);
  ASSERT_TRUE(upload("D:\\big", ""));
  std::string id = fileNamed(rootDir_, "big");
  ASSERT_FALSE(id.empty());
  base::Bytes key = keyOf(id);
  // Drops the messages of the upload, so that the counts below are the download's alone.
  conn_->chunks.clear();
  stdfs::create_directory(root_ + "/out");
  auto r = op_->DownloadFile(vaultCtx(), "D:\\out", "copy", id, "session-text", key, false, true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(slurp(root_ + "/out/copy"), body);
  // The working name next to the target must be gone once the file is complete.
  EXPECT_FALSE(stdfs::exists(root_ + "/out/copy.part"));
  EXPECT_EQ(r->BytesTotal, 3000000);
  EXPECT_EQ(r->ChunksTransferred, 3);
  size_t closes = 0;
  auto sent = messages<agentcore::files::FileTransferStats>(&closes);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.back().Progress, 1.0);
  EXPECT_LT(sent.front().Progress, sent.back().Progress);
  EXPECT_EQ(sent.front().Type, "");
  EXPECT_EQ(closes, 1u);
  EXPECT_EQ(conn_->chunks.back().Status, agentcore::connection::chunkClose);

  // Each case breaks one condition. A directory in the way is refused even with overwrite set, and
  // the last case names a file where the folder should be.
  struct Case {
    const char* folder;
    const char* name;
    bool overwrite;
    const char* code;
  } cases[] = {{"D:\\out", "copy", false, "file-exists"},
               {"D:\\", "out", true, "is-directory"},
               {"D:\\out", "a/b", false, "invalid-file-name"},
               {"D:\\nowhere", "x", false, "path-dne"},
               {"D:\\big", "x", false, "not-a-directory"}};
  for (const auto& c : cases) {
    auto e = op_->DownloadFile(vaultCtx(), c.folder, c.name, id, "session-text", key, c.overwrite, true);
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().code(), c.code) << c.name;
  }
  // The same target as the first case; only the overwrite flag differs.
  auto again = op_->DownloadFile(vaultCtx(), "D:\\out", "copy", id, "session-text", key, true, true);
  ASSERT_TRUE(again) << again.error().text();
}

TEST_F(NativeVault, ALinkCannotRedirectTheDownload) {
  testing::TempDir outside;
  spit(root_ + "/f", "content");
  ASSERT_TRUE(upload("D:\\f", ""));
  std::string id = fileNamed(rootDir_, "f");
  stdfs::create_directory(root_ + "/out");
  // The link sits at the download's working name and points to a file that does not exist yet.
  // Opening it for writing with links followed would create that file outside the drive.
  stdfs::create_symlink(outside.path() + "/victim", root_ + "/out/x.part");
  auto r = op_->DownloadFile(vaultCtx(), "D:\\out", "x", id, "session-text", keyOf(id), false, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("path leads outside the drive root"), std::string::npos) << r.error().text();
  EXPECT_FALSE(stdfs::exists(outside.path() + "/victim"));
}

}  // namespace
}  // namespace vmcontrol::files::fileops

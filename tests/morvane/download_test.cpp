#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "morvane/vault_fixture.h"

namespace morvane::testing {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class DownloadTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("download-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) { return (dir_ / name).string(); }

  DownloadFileOpts toPath(const types::FileInfo& info, const std::string& p, int64_t start = 0,
                          std::shared_ptr<FileDownloadEvents> progress = nullptr) {
    DownloadFileOpts o;
    o.Progress = progress;
    o.CloseProgress = progress != nullptr;
    o.FileInfo = info;
    o.FileID = info.ID;
    o.FilePath = p;
    o.StartChunk = start;
    o.Key = fileKey();
    return o;
  }

  std::filesystem::path dir_;
};

TEST_F(DownloadTest, WritesThePlaintextInOrderAndMovesThePartFile) {
  auto data = pattern(95);
  auto info = uploaded(data, 10);
  auto progress = std::make_shared<FileDownloadEvents>(0);
  EventDrain<FileDownloadEvent> drain(progress);
  auto o = toPath(info, path("out.bin"), 0, progress);
  auto n = windowClient(3)->DownloadFile(o);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 10);
  EXPECT_EQ(slurp(path("out.bin")), data);
  EXPECT_FALSE(std::filesystem::exists(path("out.bin.part")));
  auto events = drain.finish();
  ASSERT_EQ(events.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(events[i].ChunkNum, i);
    EXPECT_EQ(events[i].Type, FileDownloadEventWritten);
    EXPECT_FALSE(events[i].Error);
    EXPECT_EQ(events[i].ChunkStats.Fetched.Bytes, 32);
  }
  EXPECT_EQ(events[9].FileStats.Written.Bytes, 95);
  EXPECT_EQ(events[9].FileStats.ChunksWritten, 10);
}

TEST_F(DownloadTest, CorruptChunkKeepsTheChunksBeforeItAndResumeCompletesTheFile) {
  auto data = pattern(45);
  auto info = uploaded(data, 10);
  auto good = storedChunk(info.ID, 1);
  setStoredChunk(info.ID, 1, good.substr(0, 31));  // not a whole number of blocks

  auto progress = std::make_shared<FileDownloadEvents>(0);
  EventDrain<FileDownloadEvent> drain(progress);
  auto o = toPath(info, path("out.bin"), 0, progress);
  auto n = windowClient(1)->DownloadFile(o);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "morvane: bad padding in decrypted data");
  EXPECT_FALSE(std::filesystem::exists(path("out.bin")));
  EXPECT_EQ(slurp(path("out.bin.part")), data.substr(0, 10));
  struct stat st {};
  ASSERT_EQ(::stat(path("out.bin.part").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto events = drain.finish();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1].Type, FileDownloadEventDecrypted);
  EXPECT_EQ(events[1].FileStats.ChunksWritten, 1);
  for (size_t i = 2; i < events.size(); ++i) {
    ASSERT_TRUE(events[i].Error);
    EXPECT_EQ(events[i].Error->text(), "skipped: an earlier chunk failed");
  }

  // Repaired, a resume from chunk 1 gives the same file as one whole download.
  setStoredChunk(info.ID, 1, good);
  auto resumed = client()->DownloadFile(toPath(info, path("out.bin"), 1));
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(*resumed, 4);
  EXPECT_EQ(slurp(path("out.bin")), data);
  auto whole = client()->DownloadFile(toPath(info, path("whole.bin")));
  ASSERT_TRUE(whole);
  EXPECT_EQ(slurp(path("whole.bin")), slurp(path("out.bin")));
  // Resuming from the last chunk + 1 moves the part file as it is.
  ASSERT_TRUE(base::write_file(path("done.bin.part"), data));
  auto none = client()->DownloadFile(toPath(info, path("done.bin"), 5));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(slurp(path("done.bin")), data);
}

TEST_F(DownloadTest, ShortPartFilesAndShortFilesAreNotReportedComplete) {
  auto data = pattern(25);
  auto info = uploaded(data, 10);
  ASSERT_TRUE(base::write_file(path("short.bin.part"), "12345"));
  auto n = client()->DownloadFile(toPath(info, path("short.bin"), 1));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "downloadFile: Could not open download writer: downloadFile: failed to open "
                              "destination file '" + path("short.bin") +
                              "': failed to seek 10 bytes into the part file: the part file holds only 5 bytes");
  EXPECT_EQ(slurp(path("short.bin.part")), "12345");
  EXPECT_TRUE(requests().empty() || chunkRequests("GET", info.ID).empty());

  // A record that claims more than its chunks hold.
  auto claims = info;
  claims.Size = 30;
  auto m = client()->DownloadFile(toPath(claims, path("long.bin")));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "downloadFile: the downloaded file holds 25 bytes but its record says 30");
  EXPECT_FALSE(std::filesystem::exists(path("long.bin")));
  EXPECT_EQ(slurp(path("long.bin.part")), data);

  // The same check for a writer of the caller's.
  auto w = std::make_shared<MemoryWriter>();
  DownloadFileOpts o;
  o.FileInfo = claims;
  o.FileID = claims.ID;
  o.Dest = w;
  o.Key = fileKey();
  auto k = client()->DownloadFile(o);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text(), "downloadFile: the downloaded file holds 25 bytes but its record says 30");
}

TEST_F(DownloadTest, WriterOfTheCallerAndRetries) {
  auto data = pattern(25);
  auto info = uploaded(data, 10);
  rule({{"method", "GET"}, {"path", "/files/" + info.ID + "/2"},
        {"responses", {{{"status", 500}, {"body", "try later, this is long filler text"}}, {{"pass", true}}}}});
  auto w = std::make_shared<MemoryWriter>();
  DownloadFileOpts o;
  o.FileID = info.ID;  // record fetched by ID
  o.Dest = w;
  o.FilePath = path("ignored.bin");
  o.Key = fileKey();
  auto n = client()->DownloadFile(o);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(w->data, data);
  EXPECT_FALSE(w->closed);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  EXPECT_EQ(chunkRequests("GET", info.ID).size(), 4u);

  auto closing = std::make_shared<MemoryWriter>();
  o.Dest = closing;
  o.CloseDest = true;
  ASSERT_TRUE(client()->DownloadFile(o));
  EXPECT_TRUE(closing->closed);

  // One chunk as stored, still encrypted.
  auto raw = std::make_shared<MemoryWriter>();
  auto got = client()->DownloadFileChunk({std::nullopt, info.ID, 1, raw});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 32);
  EXPECT_EQ(raw->data, storedChunk(info.ID, 1));
  auto missing = client()->DownloadFileChunk({std::nullopt, info.ID, 7, raw});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no such chunk");
}

TEST_F(DownloadTest, EmptyFilesAndFailuresBeforeThePipeline) {
  auto info = makeFile(0, 10);
  auto n = client()->DownloadFile(toPath(info, path("empty.bin")));
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(std::filesystem::exists(path("empty.bin")));
  EXPECT_EQ(std::filesystem::file_size(path("empty.bin")), 0u);

  auto progress = std::make_shared<FileDownloadEvents>(0);
  auto zero = info;
  zero.ChunkSize = 0;
  auto o = toPath(zero, path("zero.bin"), 0, progress);
  auto z = client()->DownloadFile(o);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().text(), "downloadFile: file chunk size is 0");
  EXPECT_TRUE(progress->closed());

  DownloadFileOpts byID;
  byID.FileID = "missing";
  byID.FilePath = path("missing.bin");
  auto m = client()->DownloadFile(byID);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "downloadFile: Could not get file info: downloadFile: failed to retrieve file info: "
                              "Request failed with url: " + fake().https_url() +
                              "/files/missing and with status: 404: no such file");
}

}  // namespace
}  // namespace morvane::testing

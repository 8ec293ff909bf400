#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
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

  DownloadFileOpts byID(const std::string& id, const std::string& p) {
    DownloadFileOpts o;
    o.FileID = id;
    o.FilePath = p;
    o.Key = fileKey();
    return o;
  }
  // A record in the fake's vault exactly as given, its chunk count included.
  void makeRecord(const std::string& id, int64_t size, int64_t chunkSize, int64_t chunks) {
    base::json::Value doc = {{"id", id}, {"size", size}, {"chunkSize", chunkSize}, {"chunks", chunks}};
    ASSERT_TRUE(fake().control_call("POST", "/vault/files", &doc));
  }
  void stream(const std::string& id, int n, const base::json::Value& response) {
    rule({{"method", "GET"}, {"path", "/files/" + id + "/" + std::to_string(n)}, {"responses", {response}}});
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

  // A record that claims more than its chunks hold: the last chunk is short
  // of its place, and only the chunks before it are kept.
  auto claims = info;
  claims.Size = 30;
  auto m = client()->DownloadFile(toPath(claims, path("long.bin")));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "downloadFile: chunk 2 decrypts to 5 bytes where the record gives it 10");
  EXPECT_FALSE(std::filesystem::exists(path("long.bin")));
  EXPECT_EQ(slurp(path("long.bin.part")), data.substr(0, 20));

  // The same check for a writer of the caller's.
  auto w = std::make_shared<MemoryWriter>();
  DownloadFileOpts o;
  o.FileInfo = claims;
  o.FileID = claims.ID;
  o.Dest = w;
  o.Key = fileKey();
  auto k = client()->DownloadFile(o);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text(), "downloadFile: chunk 2 decrypts to 5 bytes where the record gives it 10");
  EXPECT_EQ(w->data, data.substr(0, 20));

  // A resumed part file that holds more than the record's file.
  ASSERT_TRUE(base::write_file(path("stale.bin.part"), data + "stale"));
  auto stale = client()->DownloadFile(toPath(info, path("stale.bin"), 3));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "downloadFile: the downloaded file holds 30 bytes but its record says 25");
  EXPECT_FALSE(std::filesystem::exists(path("stale.bin")));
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

// ---- A vault that lies ----

// A chunk size past the bound fails the transfer before anything is
// allocated for it or any chunk is asked for.
TEST_F(DownloadTest, ChunkSizesPastTheBoundAreRefusedBeforeAnyChunkRequest) {
  for (int64_t chunkSize : {int64_t{1} << 40, int64_t{1} << 62, kMaxChunkSize + 1}) {
    ASSERT_TRUE(fake().reset());
    // Two chunks, so that both transfers would take chunk-sized buffers.
    auto info = makeFile(chunkSize + 1, chunkSize);
    auto n = client()->DownloadFile(byID(info.ID, path("big.bin")));
    ASSERT_FALSE(n) << chunkSize;
    EXPECT_EQ(n.error().text(),
              fmt::format("downloadFile: file chunk size {} is past the largest this client takes, 67108864", chunkSize));
    auto up = client()->UploadFile(uploadOpts(info, std::make_shared<MemoryReader>(pattern(10))));
    ASSERT_FALSE(up) << chunkSize;
    EXPECT_EQ(up.error().text(),
              fmt::format("uploadFile: file chunk size {} is past the largest this client takes, 67108864", chunkSize));
    EXPECT_TRUE(chunkRequests("GET", info.ID).empty());
    EXPECT_TRUE(chunkRequests("PUT", info.ID).empty());
    EXPECT_FALSE(std::filesystem::exists(path("big.bin.part")));
  }
  // The bound itself is taken.
  auto data = pattern(10);
  auto info = uploaded(data, kMaxChunkSize);
  auto n = client()->DownloadFile(byID(info.ID, path("bound.bin")));
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(slurp(path("bound.bin")), data);
}

// A chunk reply is read up to its chunk's bound (chunk size + 544), a reply
// outside 2xx too; past it the chunk fails, after its retries.
TEST_F(DownloadTest, ChunkRepliesPastTheirChunksBoundFail) {
  const std::string tooLarge = "http: response body too large (more than 1568 bytes)";
  struct Case {
    std::string name;
    base::json::Value response;
    std::string text;
    int status;  // of the ErrorResponse; 0 for none
  };
  const std::vector<Case> cases = {
      {"longer than its chunk", {{"status", 200}, {"stream", {{"bytes", 10 << 20}}}}, tooLarge, 0},
      {"without end", {{"status", 200}, {"stream", {{"bytes", -1}}}}, tooLarge, 0},
      {"error body without end", {{"status", 503}, {"stream", {{"bytes", -1}}}},
       "Failed to read body of response: " + tooLarge, 503},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake().reset());
    auto data = pattern(2048);
    auto info = uploaded(data, 1024);
    stream(info.ID, 1, c.response);
    auto n = windowClient(1)->DownloadFile(toPath(info, path("out.bin")));
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().text(), c.text) << c.name;
    auto* er = n.error().find<ErrorResponse>();
    EXPECT_EQ(er ? er->StatusCode() : 0, c.status) << c.name;
    EXPECT_EQ(chunkRequests("GET", info.ID).size(), 5u) << c.name << ": chunk 0, and chunk 1 tried 4 times";
    EXPECT_EQ(slurp(path("out.bin.part")), data.substr(0, 1024)) << c.name;
  }
}

// A record whose chunk count is not what its size and chunk size give is
// refused before the first chunk request.
TEST_F(DownloadTest, RecordsWhoseChunksDisagreeWithTheirSizeAreRefused) {
  struct Case {
    int64_t size, chunkSize, chunks;
    std::string text;
  };
  const std::vector<Case> cases = {
      {10, 16, int64_t{1} << 62,
       "downloadFile: the record gives 4611686018427387904 chunks where 10 bytes in chunks of 16 take 1"},
      {10, 16, 0, "downloadFile: the record gives 0 chunks where 10 bytes in chunks of 16 take 1"},
      {32, 16, 3, "downloadFile: the record gives 3 chunks where 32 bytes in chunks of 16 take 2"},
      {0, 16, 1, "downloadFile: the record gives 1 chunks where 0 bytes in chunks of 16 take 0"},
      {-1, 16, 0, "downloadFile: file size -1 is outside what a file can hold"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake().reset());
    makeRecord("lying", c.size, c.chunkSize, c.chunks);
    auto n = client()->DownloadFile(byID("lying", path("lying.bin")));
    ASSERT_FALSE(n) << c.text;
    EXPECT_EQ(n.error().text(), c.text);
    EXPECT_TRUE(chunkRequests("GET", "lying").empty()) << c.text;
    EXPECT_FALSE(std::filesystem::exists(path("lying.bin.part"))) << c.text;
  }
}

// A chunk body that brings no data for the stall time fails; one that keeps
// moving, however slowly, goes on past it.
TEST_F(DownloadTest, StalledChunkBodiesFailAndSlowOnesGoOn) {
  auto c = client({.StallTimeout = std::chrono::milliseconds(1500)});
  auto data = pattern(4000);
  auto info = uploaded(data, 4000);
  auto stored = storedChunk(info.ID, 0);
  ASSERT_EQ(stored.size(), 4032u);

  stream(info.ID, 0, {{"status", 200}, {"stream", {{"b64", base::base64_encode(stored)}, {"stall_after", 1000}}}});
  // The deadline only keeps a missing stall limit from hanging the test.
  auto guard = base::Context::with_timeout(base::Context::background(), std::chrono::seconds(60));
  auto sink = std::make_shared<MemoryWriter>();
  auto stalled = c->DownloadFileChunkContext(guard, {std::nullopt, info.ID, 0, sink});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text(),
            "Get \"" + fake().https_url() + "/files/" + info.ID + "/0\": no body data for " + base::duration_text(1500));
  EXPECT_EQ(sink->data, stored.substr(0, 1000));

  ASSERT_TRUE(fake().reset());
  info = uploaded(data, 4000);
  stored = storedChunk(info.ID, 0);
  stream(info.ID, 0,
         {{"status", 200}, {"stream", {{"b64", base::base64_encode(stored)}, {"piece", 100}, {"piece_delay_ms", 50}}}});
  auto t0 = std::chrono::steady_clock::now();
  auto n = c->DownloadFile(toPath(info, path("slow.bin")));
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500)) << "slower in all than the stall time";
  EXPECT_EQ(slurp(path("slow.bin")), data);
}

// Every chunk must decrypt to the length its place gives; one that does not
// fails the download, and the part file keeps the chunks before it.
TEST_F(DownloadTest, ChunksThatDecryptToAnotherLengthThanTheirPlaceFail) {
  struct Case {
    int chunk;
    size_t length;  // of the plaintext put in its place
    size_t want;
  };
  const std::vector<Case> cases = {{1, 11, 10}, {1, 9, 10}, {3, 6, 5}, {3, 0, 5}, {0, 16, 10}};
  for (const auto& c : cases) {
    ASSERT_TRUE(fake().reset());
    auto data = pattern(35);
    auto info = uploaded(data, 10);
    auto sealed = encryptAESCBCWithRandIV(std::string(c.length, 'x'), fileKey());
    ASSERT_TRUE(sealed);
    setStoredChunk(info.ID, c.chunk, base::as_text(*sealed));
    auto progress = std::make_shared<FileDownloadEvents>(0);
    EventDrain<FileDownloadEvent> drain(progress);
    auto n = windowClient(2)->DownloadFile(toPath(info, path("out.bin"), 0, progress));
    ASSERT_FALSE(n) << c.chunk << " " << c.length;
    EXPECT_EQ(n.error().text(), fmt::format("downloadFile: chunk {} decrypts to {} bytes where the record gives it {}",
                                            c.chunk, c.length, c.want));
    EXPECT_EQ(slurp(path("out.bin.part")), data.substr(0, static_cast<size_t>(c.chunk) * 10));
    EXPECT_FALSE(std::filesystem::exists(path("out.bin")));
    auto events = drain.finish();
    ASSERT_GT(events.size(), static_cast<size_t>(c.chunk));
    EXPECT_EQ(events[c.chunk].Type, FileDownloadEventDecrypted);
    EXPECT_EQ(events[c.chunk].FileStats.ChunksWritten, c.chunk);
  }
}

// With a writer of the caller's, a start at the record's last chunk + 1
// fetches nothing and succeeds, whatever the last chunk's length.
TEST_F(DownloadTest, AStartPastTheLastChunkFetchesNothing) {
  auto data = pattern(45);
  auto info = uploaded(data, 10);
  struct Case {
    int64_t start;
    std::string written, error;
  };
  const std::vector<Case> cases = {
      {5, "", ""},
      {4, data.substr(40), ""},
      {6, "", "downloadFile: start chunk 6 lies outside the record's 5 chunks"},
  };
  for (const auto& c : cases) {
    auto w = std::make_shared<MemoryWriter>();
    DownloadFileOpts o;
    o.FileInfo = info;
    o.FileID = info.ID;
    o.Dest = w;
    o.StartChunk = c.start;
    o.Key = fileKey();
    size_t before = chunkRequests("GET", info.ID).size();
    auto n = client()->DownloadFile(o);
    if (!c.error.empty()) {
      ASSERT_FALSE(n) << c.start;
      EXPECT_EQ(n.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(n) << c.start << ": " << n.error().text();
    EXPECT_EQ(*n, 5 - c.start);
    EXPECT_EQ(w->data, c.written);
    EXPECT_EQ(chunkRequests("GET", info.ID).size() - before, static_cast<size_t>(5 - c.start));
  }
}

}  // namespace
}  // namespace morvane::testing

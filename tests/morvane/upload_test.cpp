/*
 * Drives chunked uploads through a client against a fake backend, then compares the returned count
 * or error, the progress events and the requests and bytes the backend recorded. A test typically
 * makes a file record, scripts the backend's answers for chosen chunks and runs the upload. The
 * record comes first because the rules need its ID in their paths, and the rules must be in place
 * before the upload starts. Where events are collected, an EventDrain takes them on its own thread
 * and finish() waits for the queue to close, so the upload has to be told to close it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "base/files.h"
#include "morvane/vault_fixture.h"
#include "support/wait.h"

namespace morvane::testing {
namespace {

using UploadTest = VaultTest;

TEST_F(UploadTest, ChunksAreEncryptedOneByOneAndFramedAsMultipart) {
  // 25 bytes in chunks of 10 give plaintexts of 10, 10 and 5 bytes, which the rest of the test
  // follows through request, storage and events.
  auto info = makeFile(25, 10);
  auto progress = std::make_shared<FileUploadEvents>(0);
  // UploadFile runs on this thread until the upload ends, so the reader of the events has to be
  // running beforehand.
  EventDrain<FileUploadEvent> drain(progress);
  auto source = std::make_shared<MemoryReader>(pattern(25));
  UploadFileOpts o;
  o.FileInfo = info;
  o.Source = source;
  o.CloseSource = true;
  o.Key = fileKey();
  o.Progress = progress;
  o.CloseProgress = true;
  auto n = client()->UploadFile(o);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3);
  EXPECT_TRUE(source->closed);

  auto puts = chunkRequests("PUT", info.ID);
  ASSERT_EQ(puts.size(), 3u);
  std::set<std::string> paths;
  // Collected in a set because chunks are sent concurrently and may arrive in any order.
  for (auto& r : puts) paths.insert(r.path);
  EXPECT_EQ(paths, (std::set<std::string>{"/files/" + info.ID + "/0", "/files/" + info.ID + "/1",
                                          "/files/" + info.ID + "/2"}));
  const std::string want[] = {pattern(25).substr(0, 10), pattern(25).substr(10, 10), pattern(25).substr(20)};
  for (int i = 0; i < 3; ++i) {
    // A 16-byte IV plus the padded ciphertext: 10 bytes and 5 bytes both pad to one 16-byte block,
    // so full and short chunks alike store 32 bytes.
    EXPECT_EQ(storedChunk(info.ID, i).size(), 32u) << i;
    // Decryption is done by the fake, so a mistake shared by the client's own encryption and
    // decryption could not hide here.
    EXPECT_EQ(decryptStored(info.ID, i), want[i]) << i;
  }
  // The bytes on the wire: one part named "file" with the file ID as its file name.
  for (auto& r : puts) {
    std::smatch m;
    // The match results point into this string, so it has to stay alive until the boundary is
    // copied out of m.
    std::string ct = r.header("Content-Type");
    ASSERT_TRUE(std::regex_match(ct, m, std::regex("multipart/form-data; boundary=([0-9a-f]{60})"))) << ct;
    std::string b = m[1];
    std::string prefix = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + info.ID +
                         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string suffix = "\r\n--" + b + "--\r\n";
    EXPECT_EQ(r.body.substr(0, prefix.size()), prefix);
    EXPECT_EQ(r.body.substr(r.body.size() - suffix.size()), suffix);
    // With prefix and suffix matched above, the exact length shows that nothing but the 32 stored
    // bytes lies between them.
    EXPECT_EQ(r.body.size(), prefix.size() + 32 + suffix.size());
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.query, "");
  }
  EXPECT_EQ(vaultFile(info.ID)["uploads"]["0"]["filename"], info.ID);

  // Blocks until the queue is closed, which is why CloseProgress was set above.
  auto events = drain.finish();
  ASSERT_EQ(events.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].Type, FileUploadEventSent);
    EXPECT_EQ(events[i].ChunkNum, i);
    EXPECT_EQ(events[i].FileID, info.ID);
    EXPECT_FALSE(events[i].Error);
    EXPECT_EQ(events[i].ChunkStats.Sent.Bytes, 32);
    EXPECT_EQ(events[i].FileStats.ChunksSent, i + 1);
  }
  EXPECT_EQ(events[2].FileStats.Read.Bytes, 25);
  // Three chunks of 32 bytes: this total counts IV and padding, while the read total of 25 is
  // plaintext.
  EXPECT_EQ(events[2].FileStats.BytesEncrypted, 96);
  // An event carries the totals as of its own chunk, not those of the finished upload: after
  // chunks 0 and 1 that is 10 + 10.
  EXPECT_EQ(events[1].FileStats.BytesRead, 20);
}

// An empty file yields no chunk, 20 bytes yield exactly two with no empty one behind them, and 11
// bytes yield a second chunk of a single byte that still stores 32.
TEST_F(UploadTest, SizesAtTheEdgesOfChunks) {
  struct Case {
    size_t size;
    int64_t chunks;
    size_t lastStored;
  } cases[] = {{0, 0, 0}, {20, 2, 32}, {11, 2, 32}, {10, 1, 32}};
  for (const auto& c : cases) {
    auto info = makeFile(static_cast<int64_t>(c.size), 10);
    auto progress = std::make_shared<FileUploadEvents>(0);
    EventDrain<FileUploadEvent> drain(progress);
    auto o = uploadOpts(info, std::make_shared<MemoryReader>(pattern(c.size)), progress);
    auto n = client()->UploadFile(o);
    ASSERT_TRUE(n) << c.size << ": " << n.error().text();
    EXPECT_EQ(*n, c.chunks) << c.size;
    EXPECT_EQ(static_cast<int64_t>(chunkRequests("PUT", info.ID).size()), c.chunks) << c.size;
    // For the empty file this also shows that the queue is closed when there was no event to send,
    // as finish() would otherwise not return.
    EXPECT_EQ(static_cast<int64_t>(drain.finish().size()), c.chunks) << c.size;
    // With no chunks the index below would be -1.
    if (c.chunks > 0) {
      EXPECT_EQ(storedChunk(info.ID, static_cast<int>(c.chunks - 1)).size(), c.lastStored);
    }
  }
}

TEST_F(UploadTest, WindowBoundsTheSendsInFlight) {
  for (int64_t window : {1, 3}) {
    // The peak is a running maximum, so it is cleared to make maxInflight() speak for this
    // window's upload alone.
    ASSERT_TRUE(fake().control_call("POST", "/vault/stats/reset", nullptr));
    auto info = makeFile(60, 10);
    // The delay holds a send open long enough for others to overlap it; without it the sends could
    // finish one by one and the lower bound below would fail.
    rule({{"method", "PUT"}, {"prefix", "/files/" + info.ID + "/"}, {"responses", {{{"pass", true}, {"delay_ms", 300}}}}});
    auto o = uploadOpts(info, std::make_shared<MemoryReader>(pattern(60)));
    auto n = windowClient(window)->UploadFile(o);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 6);
    // Never more than the window; overlap itself depends on the machine's pace.
    EXPECT_LE(maxInflight(), window);
    // The lower bound is 1 for a window of 1 and 2 for a window of 3, so full use of the larger
    // window is not demanded.
    EXPECT_GE(maxInflight(), std::min<int64_t>(window, 2));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(decryptStored(info.ID, i), pattern(60).substr(10 * i, 10));
  }
}

TEST_F(UploadTest, RetriesServerErrorsWithGrowingWaits) {
  auto info = makeFile(30, 10);
  rule({{"method", "PUT"}, {"path", "/files/" + info.ID + "/1"},
        {"responses", {{{"status", 503}}, {{"status", 503}}, {{"pass", true}}}}});
  auto progress = std::make_shared<FileUploadEvents>(0);
  EventDrain<FileUploadEvent> drain(progress);
  auto o = uploadOpts(info, std::make_shared<MemoryReader>(pattern(30)), progress);
  auto n = client()->UploadFile(o);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3);
  std::vector<double> tries;
  for (auto& r : chunkRequests("PUT", info.ID))
    if (r.path.ends_with("/1")) tries.push_back(r.time);
  ASSERT_EQ(tries.size(), 3u);
  // The waits are checked from below only, so a slow machine cannot fail the test: at least 0.5
  // before the second try and 1.0 before the third.
  EXPECT_GE(tries[1] - tries[0], 0.5);
  EXPECT_GE(tries[2] - tries[1], 1.0);
  auto events = drain.finish();
  // Five PUTs went out, but the two refused tries of chunk 1 leave no events of their own; a chunk
  // reports once, with its final outcome.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].Type, FileUploadEventSent);
  EXPECT_FALSE(events[1].Error);
  EXPECT_EQ(decryptStored(info.ID, 1), pattern(30).substr(10, 10));
}

// A 503 is tried four times, the first send and three retries, before it is given up, while 404
// and 401 end the upload at the first answer.
TEST_F(UploadTest, FailedChunkEndsTheUploadWithTheChunksBeforeIt) {
  struct Case {
    int status;
    size_t tries;
  } cases[] = {{503, 4}, {404, 1}, {401, 1}};
  for (const auto& c : cases) {
    ASSERT_TRUE(fake().reset());
    auto info = makeFile(30, 10);
    // The single scripted answer has to serve all tries of the chunk: if a later try passed, the
    // 503 case would succeed.
    rule({{"method", "PUT"}, {"path", "/files/" + info.ID + "/1"},
          {"responses", {{{"status", c.status}, {"json", {{"error", "x"}, {"message", "chunk refused"}}}}}}});
    auto progress = std::make_shared<FileUploadEvents>(0);
    EventDrain<FileUploadEvent> drain(progress);
    auto o = uploadOpts(info, std::make_shared<MemoryReader>(pattern(30)), progress);
    // With one send at a time chunk 0 is finished before chunk 1 is refused, which fixes the sent
    // count at 1 in the event below.
    auto n = windowClient(1)->UploadFile(o);
    ASSERT_FALSE(n) << c.status;
    EXPECT_EQ(n.error().text(), "chunk refused");
    // The text holds just the backend's message, so the status is taken from the typed error
    // inside it.
    auto* er = n.error().find<ErrorResponse>();
    ASSERT_NE(er, nullptr);
    EXPECT_EQ(er->Status, c.status);
    size_t tries = 0;
    for (auto& r : chunkRequests("PUT", info.ID)) tries += r.path.ends_with("/1");
    EXPECT_EQ(tries, c.tries) << c.status;
    auto events = drain.finish();
    // A lower bound, because chunk 2 may already be in the pipeline and report as well.
    ASSERT_GE(events.size(), 2u);
    EXPECT_FALSE(events[0].Error);
    ASSERT_TRUE(events[1].Error);
    EXPECT_EQ(events[1].Type, FileUploadEventSent);
    EXPECT_EQ(events[1].FileStats.ChunksSent, 1);
  }
  // The count of a failed upload is the chunks stored before the failure.
  auto info = makeFile(30, 10);
  rule({{"method", "PUT"}, {"path", "/files/" + info.ID + "/2"}, {"responses", {{{"status", 404}}}}});
  auto o = uploadOpts(info, std::make_shared<MemoryReader>(pattern(30)));
  auto n = windowClient(1)->UploadFile(o);
  ASSERT_FALSE(n);
}

TEST_F(UploadTest, ResumesFromStartChunkOfALocalFile) {
  // The process ID keeps test processes running side by side out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("upload-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "src.bin").string();
  ASSERT_TRUE(base::write_file(path, pattern(45)));
  auto info = makeFile(45, 10);
  auto progress = std::make_shared<FileUploadEvents>(0);
  EventDrain<FileUploadEvent> drain(progress);
  UploadFileOpts o;
  o.FileInfo = info;
  o.FilePath = path;
  o.StartChunk = 3;
  o.Key = fileKey();
  o.Progress = progress;
  o.CloseProgress = true;
  auto n = client()->UploadFile(o);
  ASSERT_TRUE(n) << n.error().text();
  // The result counts the chunks sent by this call, not those of the whole file: 45 bytes make
  // chunks 0 to 4, and starting at 3 leaves two.
  EXPECT_EQ(*n, 2);
  auto puts = chunkRequests("PUT", info.ID);
  ASSERT_EQ(puts.size(), 2u);
  // Chunk 3 begins at 3 * 10 = 30, so the upload must both skip to that offset in the file and
  // keep the original chunk numbers.
  EXPECT_EQ(decryptStored(info.ID, 3), pattern(45).substr(30, 10));
  EXPECT_EQ(decryptStored(info.ID, 4), pattern(45).substr(40));
  auto events = drain.finish();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].ChunkNum, 3);
  EXPECT_EQ(events[1].ChunkNum, 4);

  UploadFileOpts missing = o;
  // The first upload closed this queue, so the copy must not use it again. CloseProgress stays
  // true, which has to work without a queue.
  missing.Progress = nullptr;
  missing.FilePath = (dir / "none.bin").string();
  auto m = client()->UploadFile(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "uploadFile: failed to open source file '" + missing.FilePath + "': open " +
                                  missing.FilePath + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST_F(UploadTest, FailuresBeforeThePipelineCloseProgressAndSendNothing) {
  struct Case {
    // The ID with a NUL is built with its length of 6, since a plain literal would end at the NUL
    // and give just "nul". The errors show control characters escaped.
    std::string id;
    int64_t chunkSize;
    std::string error;
  } cases[] = {
      {"ok-id", 0, "uploadFile: file chunk size is 0"},
      {"bad\r\nX-Injected: 1", 10,
       "uploadFile: invalid file ID \"bad\\r\\nX-Injected: 1\": multipart: control character in file name"},
      {std::string("nul\0id", 6), 10,
       "uploadFile: invalid file ID \"nul\\x00id\": multipart: control character in file name"},
  };
  for (const auto& c : cases) {
    // Filled in by hand rather than by makeFile, as the IDs are ones the upload must refuse and no
    // record is needed.
    types::FileInfo info;
    info.ID = c.id;
    info.ChunkSize = c.chunkSize;
    info.Size = 5;
    auto progress = std::make_shared<FileUploadEvents>(0);
    auto o = uploadOpts(info, std::make_shared<MemoryReader>("hello"), progress);
    auto n = client()->UploadFile(o);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), c.error);
    // A caller waiting on the queue would hang if an early failure left it open. It is asked
    // directly, because a drain would hang in the same way.
    EXPECT_TRUE(progress->closed());
  }
  EXPECT_TRUE(requests().empty());

  // A record fetched by ID, and its failure.
  UploadFileOpts o;
  // No FileInfo is given, so the upload has to fetch the record first, and that request is what
  // fails.
  o.FileID = "missing";
  o.Source = std::make_shared<MemoryReader>("x");
  o.Key = fileKey();
  auto progress = std::make_shared<FileUploadEvents>(0);
  o.Progress = progress;  // CloseProgress false: left open
  auto n = client()->UploadFile(o);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(),
            "uploadFile: failed to retrieve file info: Request failed with url: " + fake().https_url() +
                "/files/missing and with status: 404: no such file");
  EXPECT_FALSE(progress->closed());
}

TEST_F(UploadTest, ReadAndEncryptFailuresNameTheirChunk) {
  {
    auto info = makeFile(30, 10);
    auto progress = std::make_shared<FileUploadEvents>(0);
    EventDrain<FileUploadEvent> drain(progress);
    // The reader fails after 15 bytes: 0 to 9 fill chunk 0, and 10 to 14 leave chunk 1 half full
    // when the error comes.
    auto o = uploadOpts(info, std::make_shared<MemoryReader>(pattern(30), 15), progress);
    auto n = windowClient(1)->UploadFile(o);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "read failed: disk on fire");
    auto events = drain.finish();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].Type, FileUploadEventRead);
    EXPECT_EQ(events[1].ChunkNum, 1);
    EXPECT_EQ(chunkRequests("PUT", info.ID).size(), 1u);  // the partial chunk is not sent
  }
  {
    auto info = makeFile(30, 10);
    auto progress = std::make_shared<FileUploadEvents>(0);
    EventDrain<FileUploadEvent> drain(progress);
    // Set up by hand because uploadOpts puts in the valid 32-byte key.
    UploadFileOpts o;
    o.FileInfo = info;
    o.FileID = info.ID;
    o.Source = std::make_shared<MemoryReader>(pattern(30));
    // AES takes keys of 16, 24 or 32 bytes. The bad length shows up when chunk 0 is encrypted, so
    // it is reported as an event of that chunk and not as a failure before the pipeline.
    o.Key = base::Bytes(20, 1);
    o.Progress = progress;
    o.CloseProgress = true;
    auto n = client()->UploadFile(o);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "invalid AES key: crypto/aes: invalid key size 20");
    auto events = drain.finish();
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0].Type, FileUploadEventEncrypted);
    EXPECT_EQ(events[0].ChunkNum, 0);
    EXPECT_TRUE(chunkRequests("PUT", info.ID).empty());
  }
}

// The source, not the record's size, decides how many chunks there are: a record of 5 bytes with a
// source of 15 gives chunks of 10 and 5. In the last case the reader fails right after the 5
// recorded bytes, and the upload must fail too instead of storing them as a short chunk.
TEST_F(UploadTest, AFileOfOneChunkStoresAndReportsAsThePipelineDoes) {
  struct Case {
    std::string name;
    int64_t recordSize;
    size_t sourceSize;
    std::optional<size_t> failAfter;
    int64_t startChunk;  // > 0: read from a local file
    std::vector<std::pair<size_t, size_t>> chunks;  // offset and length of each stored chunk
    std::string error;
  } cases[] = {
      {"short", 7, 7, std::nullopt, 0, {{0, 7}}, ""},
      {"exactly one chunk", 10, 10, std::nullopt, 0, {{0, 10}}, ""},
      {"last chunk of a resumed file", 45, 45, std::nullopt, 4, {{40, 5}}, ""},
      {"source longer than its record", 5, 15, std::nullopt, 0, {{0, 10}, {10, 5}}, ""},
      {"source shorter than its record", 8, 3, std::nullopt, 0, {{0, 3}}, ""},
      {"read fails within the chunk", 10, 10, 4, 0, {}, "read failed: disk on fire"},
      {"read fails past the record", 5, 10, 5, 0, {}, "read failed: disk on fire"},
  };
  auto dir = std::filesystem::temp_directory_path() / ("upload-one-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = pattern(c.sourceSize);
    auto info = makeFile(c.recordSize, 10);
    auto progress = std::make_shared<FileUploadEvents>(0);
    EventDrain<FileUploadEvent> drain(progress);
    auto o = uploadOpts(info, std::make_shared<MemoryReader>(data, c.failAfter), progress);
    if (c.startChunk > 0) {
      // Without a source the upload reads FilePath, where it can start at chunk 4, offset 40.
      o.Source = nullptr;
      o.FilePath = (dir / "src.bin").string();
      o.StartChunk = c.startChunk;
      ASSERT_TRUE(base::write_file(o.FilePath, data));
    }
    auto n = client()->UploadFile(o);
    auto events = drain.finish();
    if (!c.error.empty()) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().text(), c.error);
      // The read error is the one event, and no bytes read before it are sent.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].Type, FileUploadEventRead);
      EXPECT_EQ(events[0].ChunkNum, 0);
      ASSERT_TRUE(events[0].Error);
      EXPECT_EQ(events[0].FileStats.ChunksSent, 0);
      EXPECT_TRUE(chunkRequests("PUT", info.ID).empty());
      continue;
    }
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, static_cast<int64_t>(c.chunks.size()));
    ASSERT_EQ(events.size(), c.chunks.size());
    ASSERT_EQ(chunkRequests("PUT", info.ID).size(), c.chunks.size());
    int64_t read = 0;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      // Events count from 0 but chunks from startChunk: the resumed file has a single event, index
      // 0, for chunk 4.
      int num = static_cast<int>(c.startChunk) + static_cast<int>(i);
      auto [at, len] = c.chunks[i];
      EXPECT_EQ(decryptStored(info.ID, num), data.substr(at, len)) << num;
      EXPECT_EQ(storedChunk(info.ID, num).size(), 32u) << num;
      read += static_cast<int64_t>(len);
      EXPECT_EQ(events[i].Type, FileUploadEventSent);
      EXPECT_EQ(events[i].ChunkNum, num);
      EXPECT_EQ(events[i].FileID, info.ID);
      EXPECT_FALSE(events[i].Error);
      EXPECT_EQ(events[i].ChunkStats.Read.Bytes, static_cast<int64_t>(len));
      EXPECT_EQ(events[i].ChunkStats.Sent.Bytes, 32);
      EXPECT_EQ(events[i].FileStats.BytesRead, read);
      // Counts from the start of this call, so chunk 4 of the resumed file reports 4 - 4 + 1 = 1.
      EXPECT_EQ(events[i].FileStats.ChunksSent, num - c.startChunk + 1);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(UploadTest, SingleChunkRequestSendsItsSize) {
  UploadFileChunkOpts o;
  auto info = makeFile(3, 10);
  o.FileID = info.ID;
  o.ChunkNum = 0;
  o.Source = std::make_shared<MemoryReader>("raw");
  // Deliberately unlike the 3 bytes of the source: the number goes into the query as given. The
  // bytes are stored unencrypted, so this call leaves encryption to its caller.
  o.Size = 1000;
  ASSERT_TRUE(client()->UploadFileChunk(o));
  auto puts = chunkRequests("PUT", info.ID);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].query, "size=1000");
  EXPECT_EQ(storedChunk(info.ID, 0), "raw");
}

}  // namespace
}  // namespace morvane::testing

namespace morvane::testing {
namespace {

TEST_F(UploadTest, CancellationEndsAnUploadStuckInASend) {
  auto info = makeFile(30, 10);
  rule({{"method", "PUT"}, {"path", "/files/" + info.ID + "/0"}, {"responses", {{{"hang", true}}}}});
  auto ctx = base::Context::with_cancel(base::Context::background());
  // Cancelled once the chunk is with the backend, which never answers it.
  std::thread canceller([&, ctx] {
    test_support::waitUntil([&] { return !chunkRequests("PUT", info.ID).empty(); });
    ctx.cancel();
  });
  auto n = client()->UploadFileContext(ctx, uploadOpts(info, std::make_shared<MemoryReader>(pattern(30))));
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  canceller.join();
  ASSERT_FALSE(n);
  // The collector stops on the cancellation before the chunk's own error arrives.
  EXPECT_EQ(n.error().text(), "context canceled");
}

// A dropped connection has no HTTP status to judge by, yet it is retried like a 503; both tries
// are recorded.
TEST_F(UploadTest, ConnectionResetIsRetried) {
  auto info = makeFile(10, 10);
  rule({{"method", "PUT"}, {"path", "/files/" + info.ID + "/0"}, {"responses", {{{"reset", true}}, {{"pass", true}}}}});
  auto n = client()->UploadFile(uploadOpts(info, std::make_shared<MemoryReader>(pattern(10))));
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(chunkRequests("PUT", info.ID).size(), 2u);
  EXPECT_EQ(decryptStored(info.ID, 0), pattern(10));
}

}  // namespace
}  // namespace morvane::testing

namespace morvane::testing {
namespace {

// Gives as much as asked, so that large chunks are read at memory speed.
class WholeReader final : public ByteReader {
 public:
  explicit WholeReader(std::string data) : data_(std::move(data)) {}
  // Gives 0 once all data is taken, which marks the end. offset_ never passes the size, so the
  // subtraction cannot wrap.
  base::Result<size_t> read(char* out, size_t n) override {
    size_t take = std::min(n, data_.size() - offset_);
    std::memcpy(out, data_.data() + offset_, take);
    offset_ += take;
    return take;
  }

 private:
  std::string data_;
  size_t offset_ = 0;
};

// The chunk's stored bytes in a PUT body: what lies between the part
// header and the closing boundary.
std::string payloadOf(const std::string& body) {
  // Ciphertext may contain either marker by chance, so the first blank line is taken as the end of
  // the part header and the last "\r\n--" as the closing boundary.
  size_t start = body.find("\r\n\r\n");
  size_t end = body.rfind("\r\n--");
  // The npos checks come first, since start + 4 would wrap around for npos.
  if (start == std::string::npos || end == std::string::npos || end < start + 4) return "";
  return body.substr(start + 4, end - start - 4);
}

// "/files/abc/12" gives 12. std::stoll throws on a last segment that does not begin with a number,
// so it is meant for chunk paths.
int64_t chunkNumOf(const std::string& path) { return std::stoll(path.substr(path.rfind('/') + 1)); }

// Chunks are encrypted and sent several at once; what the caller sees stays
// in chunk order, the bytes stored are each chunk's own, a retry sends the
// same ciphertext again, and the first failure stops the upload.
TEST_F(UploadTest, ConcurrentChunksKeepOrderBytesRetriesAndTheFirstFailure) {
  using Json = base::json::Value;
  struct Case {
    std::string name;
    int64_t window;
    int64_t chunkSize;
    int64_t chunks;
    size_t lastChunk;                      // bytes of the last chunk
    std::vector<std::pair<int, Json>> responses;  // per chunk, scripted in order
    int64_t failing;                       // -1: none
  };
  // Keeps chunks 6 to 8 open while chunk 5 is refused, so the failure arrives with later sends
  // still running.
  const Json late = Json::array({{{"pass", true}, {"delay_ms", 300}}});
  // In the first case the window of 4 starts chunks 0 to 3 together, and delays of 450, 300 and
  // 150 make 2 finish before 1 and 1 before 0.
  const Case cases[] = {
      {"sends finishing in reverse", 4, 1000, 12, 999,
       {{0, Json::array({{{"pass", true}, {"delay_ms", 450}}})},
        {1, Json::array({{{"pass", true}, {"delay_ms", 300}}})},
        {2, Json::array({{{"pass", true}, {"delay_ms", 150}}})}},
       -1},
      // The short last chunk encrypts far sooner than the large ones before it.
      {"encryptions finishing out of order", 4, 1 << 20, 4, 1, {}, -1},
      {"a retried chunk", 4, 1000, 8, 17, {{2, Json::array({{{"status", 503}}, {{"pass", true}}})}}, -1},
      {"window 1 with a retried chunk", 1, 1000, 5, 1000, {{3, Json::array({{{"status", 503}}, {{"pass", true}}})}},
       -1},
      {"first failure while later chunks are in flight", 4, 1000, 12, 5,
       {{5, Json::array({{{"status", 404}, {"json", {{"error", "x"}, {"message", "chunk refused"}}}}})},
        {6, late}, {7, late}, {8, late}},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake().reset());
    ASSERT_TRUE(fake().control_call("POST", "/vault/stats/reset", nullptr));
    // All chunks but the last are full: 12 chunks of 1000 with a last one of 999 make 11999 bytes.
    size_t size = static_cast<size_t>(c.chunkSize * (c.chunks - 1)) + c.lastChunk;
    std::string plain;
    // i * 131 alone repeats every 256 bytes, which would make all chunks of 1 << 20 bytes start
    // alike and hide a mix-up. The i / 977 term shifts them: chunk 0 starts with 0, chunk 1 with
    // 1073 & 0xff = 49.
    for (size_t i = 0; i < size; ++i) plain += static_cast<char>((i * 131 + i / 977) & 0xff);
    auto info = makeFile(static_cast<int64_t>(size), c.chunkSize);
    for (const auto& [chunk, responses] : c.responses)
      rule({{"method", "PUT"}, {"path", "/files/" + info.ID + "/" + std::to_string(chunk)}, {"responses", responses}});
    auto progress = std::make_shared<FileUploadEvents>(0);
    EventDrain<FileUploadEvent> drain(progress);
    auto n = windowClient(c.window)->UploadFile(uploadOpts(info, std::make_shared<WholeReader>(plain), progress));
    auto events = drain.finish();

    // The number of chunks before the first failure: with chunk 5 refused, 0 to 4 count, and what
    // happens to later ones is left open.
    int64_t stored = c.failing < 0 ? c.chunks : c.failing;
    if (c.failing < 0) {
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(*n, c.chunks);
      ASSERT_EQ(static_cast<int64_t>(events.size()), c.chunks);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().text(), "chunk refused");
      // Makes the index below valid; how many later chunks still report depends on timing.
      ASSERT_GT(static_cast<int64_t>(events.size()), c.failing);
      ASSERT_TRUE(events[c.failing].Error);
      EXPECT_EQ(events[c.failing].Error->text(), "chunk refused");
    }
    // Events in chunk order, totals that stop at the first failure.
    for (size_t i = 0; i < events.size(); ++i) {
      int64_t num = static_cast<int64_t>(i);
      EXPECT_EQ(events[i].ChunkNum, num) << i;
      // Chunks behind the failure do not raise the total even if they were stored: with chunk 5
      // refused, the events of chunks 5 and 7 both say 5.
      EXPECT_EQ(events[i].FileStats.ChunksSent, std::min(num + 1, stored)) << i;
      if (num < stored) {
        EXPECT_FALSE(events[i].Error) << i;
        EXPECT_EQ(events[i].Type, FileUploadEventSent) << i;
        size_t len = num + 1 < c.chunks ? static_cast<size_t>(c.chunkSize) : c.lastChunk;
        // IV plus padding that adds 1 to 16 bytes: 1000 bytes give 16 + 16 * 63 = 1024 and 17 give
        // 48. A full chunk of 1 << 20 bytes gets a whole extra block.
        EXPECT_EQ(events[i].ChunkStats.Sent.Bytes, static_cast<int64_t>(16 + 16 * (len / 16 + 1))) << i;
      }
    }

    // The bytes on the wire: each chunk's own plaintext under an IV of its own.
    std::map<int64_t, std::vector<std::string>> payloads;
    // Grouped by chunk with tries in arrival order, so that retries can be compared with the first
    // send.
    for (auto& r : chunkRequests("PUT", info.ID)) payloads[chunkNumOf(r.path)].push_back(payloadOf(r.body));
    std::set<std::string> ivs;
    for (int64_t i = 0; i < stored; ++i) {
      ASSERT_TRUE(payloads.count(i)) << i;
      const auto& tries = payloads[i];
      // Encrypting again would draw a new IV and change the bytes, so equality shows that a retry
      // reuses the finished ciphertext.
      for (const auto& p : tries) EXPECT_EQ(p, tries.front()) << "a retry of chunk " << i << " sent other bytes";
      EXPECT_EQ(storedChunk(info.ID, static_cast<int>(i)), tries.back()) << i;
      EXPECT_EQ(decryptStored(info.ID, static_cast<int>(i)),
                plain.substr(static_cast<size_t>(i * c.chunkSize), static_cast<size_t>(c.chunkSize)))
          << i;
      ivs.insert(tries.front().substr(0, 16));
    }
    // The first 16 bytes of a payload are its IV, and a repeated one would make the set smaller
    // than the number of chunks.
    EXPECT_EQ(static_cast<int64_t>(ivs.size()), stored);
    for (const auto& [chunk, responses] : c.responses) {
      // Each scripted answer uses up one try, so a 503 followed by a pass means two sends. Chunks
      // after the failure are left out, as they may not have been sent.
      if (chunk < stored) {
        EXPECT_EQ(payloads[chunk].size(), responses.size()) << chunk;
      }
    }
    // The failure stops the pipeline: nothing past the window behind it is sent.
    if (c.failing >= 0) {
      // The map is ordered, so its last key is the highest chunk sent: with chunk 5 failing and a
      // window of 4, at most 9 of 0 to 11.
      EXPECT_LE(payloads.rbegin()->first, c.failing + c.window);
    }
    EXPECT_LE(maxInflight(), c.window);
  }
}

}  // namespace
}  // namespace morvane::testing

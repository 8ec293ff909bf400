#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/files.h"
#include "morvane/vault_fixture.h"

namespace morvane::testing {
namespace {

using UploadTest = VaultTest;

TEST_F(UploadTest, ChunksAreEncryptedOneByOneAndFramedAsMultipart) {
  auto info = makeFile(25, 10);
  auto progress = std::make_shared<FileUploadEvents>(0);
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
  for (auto& r : puts) paths.insert(r.path);
  EXPECT_EQ(paths, (std::set<std::string>{"/files/" + info.ID + "/0", "/files/" + info.ID + "/1",
                                          "/files/" + info.ID + "/2"}));
  const std::string want[] = {pattern(25).substr(0, 10), pattern(25).substr(10, 10), pattern(25).substr(20)};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(storedChunk(info.ID, i).size(), 32u) << i;
    EXPECT_EQ(decryptStored(info.ID, i), want[i]) << i;
  }
  // The bytes on the wire: one part named "file" with the file ID as its file name.
  for (auto& r : puts) {
    std::smatch m;
    std::string ct = r.header("Content-Type");
    ASSERT_TRUE(std::regex_match(ct, m, std::regex("multipart/form-data; boundary=([0-9a-f]{60})"))) << ct;
    std::string b = m[1];
    std::string prefix = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + info.ID +
                         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string suffix = "\r\n--" + b + "--\r\n";
    EXPECT_EQ(r.body.substr(0, prefix.size()), prefix);
    EXPECT_EQ(r.body.substr(r.body.size() - suffix.size()), suffix);
    EXPECT_EQ(r.body.size(), prefix.size() + 32 + suffix.size());
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.query, "");
  }
  EXPECT_EQ(vaultFile(info.ID)["uploads"]["0"]["filename"], info.ID);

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
  EXPECT_EQ(events[2].FileStats.BytesEncrypted, 96);
  EXPECT_EQ(events[1].FileStats.BytesRead, 20);
}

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
    EXPECT_EQ(static_cast<int64_t>(drain.finish().size()), c.chunks) << c.size;
    if (c.chunks > 0) {
      EXPECT_EQ(storedChunk(info.ID, static_cast<int>(c.chunks - 1)).size(), c.lastStored);
    }
  }
}

TEST_F(UploadTest, WindowBoundsTheSendsInFlight) {
  for (int64_t window : {1, 3}) {
    ASSERT_TRUE(fake().control_call("POST", "/vault/stats/reset", nullptr));
    auto info = makeFile(60, 10);
    rule({{"method", "PUT"}, {"prefix", "/files/" + info.ID + "/"}, {"responses", {{{"pass", true}, {"delay_ms", 300}}}}});
    auto o = uploadOpts(info, std::make_shared<MemoryReader>(pattern(60)));
    auto n = windowClient(window)->UploadFile(o);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 6);
    // Never more than the window; overlap itself depends on the machine's pace.
    EXPECT_LE(maxInflight(), window);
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
  EXPECT_GE(tries[1] - tries[0], 0.5);
  EXPECT_GE(tries[2] - tries[1], 1.0);
  auto events = drain.finish();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].Type, FileUploadEventSent);
  EXPECT_FALSE(events[1].Error);
  EXPECT_EQ(decryptStored(info.ID, 1), pattern(30).substr(10, 10));
}

TEST_F(UploadTest, FailedChunkEndsTheUploadWithTheChunksBeforeIt) {
  struct Case {
    int status;
    size_t tries;
  } cases[] = {{503, 4}, {404, 1}, {401, 1}};
  for (const auto& c : cases) {
    ASSERT_TRUE(fake().reset());
    auto info = makeFile(30, 10);
    rule({{"method", "PUT"}, {"path", "/files/" + info.ID + "/1"},
          {"responses", {{{"status", c.status}, {"json", {{"error", "x"}, {"message", "chunk refused"}}}}}}});
    auto progress = std::make_shared<FileUploadEvents>(0);
    EventDrain<FileUploadEvent> drain(progress);
    auto o = uploadOpts(info, std::make_shared<MemoryReader>(pattern(30)), progress);
    auto n = windowClient(1)->UploadFile(o);
    ASSERT_FALSE(n) << c.status;
    EXPECT_EQ(n.error().text(), "chunk refused");
    auto* er = n.error().find<ErrorResponse>();
    ASSERT_NE(er, nullptr);
    EXPECT_EQ(er->Status, c.status);
    size_t tries = 0;
    for (auto& r : chunkRequests("PUT", info.ID)) tries += r.path.ends_with("/1");
    EXPECT_EQ(tries, c.tries) << c.status;
    auto events = drain.finish();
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
  EXPECT_EQ(*n, 2);
  auto puts = chunkRequests("PUT", info.ID);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(decryptStored(info.ID, 3), pattern(45).substr(30, 10));
  EXPECT_EQ(decryptStored(info.ID, 4), pattern(45).substr(40));
  auto events = drain.finish();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].ChunkNum, 3);
  EXPECT_EQ(events[1].ChunkNum, 4);

  UploadFileOpts missing = o;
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
    types::FileInfo info;
    info.ID = c.id;
    info.ChunkSize = c.chunkSize;
    info.Size = 5;
    auto progress = std::make_shared<FileUploadEvents>(0);
    auto o = uploadOpts(info, std::make_shared<MemoryReader>("hello"), progress);
    auto n = client()->UploadFile(o);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), c.error);
    EXPECT_TRUE(progress->closed());
  }
  EXPECT_TRUE(requests().empty());

  // A record fetched by ID, and its failure.
  UploadFileOpts o;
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
    UploadFileOpts o;
    o.FileInfo = info;
    o.FileID = info.ID;
    o.Source = std::make_shared<MemoryReader>(pattern(30));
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

TEST_F(UploadTest, SingleChunkRequestSendsItsSize) {
  UploadFileChunkOpts o;
  auto info = makeFile(3, 10);
  o.FileID = info.ID;
  o.ChunkNum = 0;
  o.Source = std::make_shared<MemoryReader>("raw");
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
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.cancel();
  });
  auto n = client()->UploadFileContext(ctx, uploadOpts(info, std::make_shared<MemoryReader>(pattern(30))));
  canceller.join();
  ASSERT_FALSE(n);
  // The collector stops on the cancellation before the chunk's own error arrives.
  EXPECT_EQ(n.error().text(), "context canceled");
}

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

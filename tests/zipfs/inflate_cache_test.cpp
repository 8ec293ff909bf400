// The inflate cache's bounds: total bytes (least recently used out first,
// copies still read counted), the inflate ratio, and what a bundle of many
// highly compressed entries does to resident memory.
#include "zipfs/inflate_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/http.h"
#include "signer/zip_writer.h"
#include "zipfs/file_server.h"
#include "zipfs_test_support.h"
#include "zipfs/zipfs.h"

namespace zipfs {
namespace {

using testing::noise;

constexpr uint64_t kMiB = 1024 * 1024;

std::shared_ptr<zipFS> fs_with(const std::vector<signer::ZipItem>& items, CacheLimits limits) {
  auto bytes = signer::zipFiles(items);
  EXPECT_TRUE(bytes) << bytes.error().text();
  auto fs = OpenZipFSReader("test.zip", bytes_reader(std::make_shared<const std::string>(bytes ? *bytes : "")), limits);
  EXPECT_TRUE(fs) << fs.error().text();
  return fs ? *fs : nullptr;
}

// The copy an opened file reads, when it is held in memory.
std::shared_ptr<const std::string> copy_of(const File& f) {
  auto* held = dynamic_cast<const inflatedFile*>(&f);
  return held ? held->Bytes() : nullptr;
}

std::unique_ptr<File> open_file(zipFS& fs, const std::string& path) {
  auto f = fs.Open(path);
  EXPECT_TRUE(f) << path << ": " << f.error().text();
  return f ? std::move(*f) : nullptr;
}

TEST(InflateCache, LeastRecentlyUsedCopiesMakeRoomAndCopiesInUseCount) {
  const uint64_t kEntry = 1 * kMiB;
  auto fs = fs_with({{.name = "a", .data = noise(kEntry, 1)},
                   {.name = "b", .data = noise(kEntry, 2)},
                   {.name = "c", .data = noise(kEntry, 3)}},
                  {2 * kEntry, 0});
  ASSERT_TRUE(fs);
  std::weak_ptr<const std::string> a = copy_of(*open_file(*fs, "/a"));
  std::weak_ptr<const std::string> b = copy_of(*open_file(*fs, "/b"));
  ASSERT_FALSE(a.expired());
  ASSERT_FALSE(b.expired());
  EXPECT_EQ(fs->InflatedBytes(), 2 * kEntry);
  EXPECT_EQ(copy_of(*open_file(*fs, "/a")).get(), a.lock().get());  // a hit: a is now the most recent

  // c takes b's room, not a's.
  auto c = open_file(*fs, "/c");
  ASSERT_TRUE(copy_of(*c));
  EXPECT_FALSE(a.expired());
  EXPECT_TRUE(b.expired());
  EXPECT_EQ(fs->InflatedBytes(), 2 * kEntry);

  // While a and c are read, their bytes cannot be given back: b streams.
  auto held_a = open_file(*fs, "/a");
  auto streamed_b = open_file(*fs, "/b");
  EXPECT_FALSE(copy_of(*streamed_b));
  EXPECT_EQ(fs->InflatedBytes(), 2 * kEntry);
  // A copy dropped from the cache still counts while a reader holds it.
  ASSERT_TRUE(fs->Close());
  EXPECT_EQ(fs->InflatedBytes(), 2 * kEntry);
  held_a.reset();
  c.reset();
  EXPECT_EQ(fs->InflatedBytes(), 0u);
}

TEST(InflateCache, EntriesThatInflateTooFarStream) {
  std::string zeros(1 * kMiB, '\0');
  std::string plain = noise(1 * kMiB, 9);
  std::string small(2048, 'x');  // over the ratio, but small enough to keep
  auto fs = fs_with({{.name = "zeros.bin", .data = zeros},
                   {.name = "plain.bin", .data = plain},
                   {.name = "small.js", .data = small},
                   {.name = "stored-zeros.bin", .data = zeros, .deflate = false}},
                  {64 * kMiB, 100});
  ASSERT_TRUE(fs);
  struct Case {
    const char* path;
    bool held;
  } cases[] = {{"/zeros.bin", false}, {"/plain.bin", true}, {"/small.js", true}, {"/stored-zeros.bin", true}};
  for (const auto& c : cases) {
    auto f = open_file(*fs, c.path);
    ASSERT_TRUE(f);
    EXPECT_EQ(copy_of(*f) != nullptr, c.held) << c.path;
  }
  auto f = open_file(*fs, "/zeros.bin");
  std::string out(zeros.size() + 1, 'z');
  size_t done = 0;
  for (;;) {
    auto got = f->Read(out.data() + done, out.size() - done);
    ASSERT_TRUE(got) << got.error().text();
    if (*got == 0) break;
    done += *got;
  }
  EXPECT_EQ(done, zeros.size());
  EXPECT_TRUE(out.substr(0, done) == zeros);
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// This process's resident memory, from /proc.
uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  ADD_FAILURE() << "no VmRSS in /proc/self/status";
  return 0;
}

// A small bundle of many entries of zeros, each read while the others are
// still open and then served: memory stays near the cache's bound instead
// of growing by every entry's size.
TEST(InflateCache, ManyHighlyCompressedEntriesKeepMemoryBounded) {
  constexpr int kEntries = 60;
  constexpr uint64_t kEntry = 2 * kMiB;
  constexpr uint64_t kBound = 8 * kMiB;
  std::vector<signer::ZipItem> items;
  for (int i = 0; i < kEntries; ++i) items.push_back({.name = "z" + std::to_string(i) + ".bin", .data = std::string(kEntry, '\0')});
  auto fs = fs_with(items, {kBound, 0});  // no ratio bound: the byte bound alone must hold
  ASSERT_TRUE(fs);
  items.clear();
  items.shrink_to_fit();
  ::malloc_trim(0);  // what building the bundle freed is not counted as use

  const uint64_t before = resident_bytes();
  std::vector<std::unique_ptr<File>> open_files;
  for (int i = 0; i < kEntries; ++i) {
    auto f = open_file(*fs, "/z" + std::to_string(i) + ".bin");
    ASSERT_TRUE(f);
    char buf[4096];
    ASSERT_TRUE(f->Read(buf, sizeof buf));
    open_files.push_back(std::move(f));
  }
  EXPECT_LE(fs->InflatedBytes(), kBound);
  const uint64_t while_open = resident_bytes();
  open_files.clear();

  auto h = FileServer(fs);
  for (int i = 0; i < kEntries; ++i) {
    auto r = base::http::make_request("GET", "/z" + std::to_string(i) + ".bin");
    auto resp = base::http::serve_in_process(h, r);
    ASSERT_EQ(resp.status, 200);
    ASSERT_EQ(resp.body.size(), kEntry);
  }
  EXPECT_LE(fs->InflatedBytes(), kBound);
  const uint64_t after = resident_bytes();

  // Unbounded, each step would hold all 60 entries: 120 MiB.
  if (sanitized()) GTEST_SKIP() << "a sanitizer keeps freed memory of its own";
  EXPECT_LT(while_open, before + kBound + 32 * kMiB) << "before " << before;
  EXPECT_LT(after, before + kBound + 32 * kMiB) << "before " << before;
}

}  // namespace
}  // namespace zipfs

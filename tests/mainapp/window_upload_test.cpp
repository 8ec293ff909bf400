// The store of the page's uploads in pieces, with small limits.
#include "mainapp/window_upload.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mainapp/main_fixture.h"

namespace mainapp {
namespace {

// Gives its bytes, then fails as a reset connection would.
class BrokenBody : public base::http::BodyReader {
 public:
  explicit BrokenBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> read(char* buffer, size_t size) override {
    // The first read gives data of at most the buffer's size, and the next one fails instead of
    // reporting the end with 0.
    if (sent_) return base::fail("connection reset");
    sent_ = true;
    size_t n = std::min(size, data_.size());
    std::copy_n(data_.data(), n, buffer);
    return n;
  }

 private:
  std::string data_;
  bool sent_ = false;
};

// Gives each test an empty folder named after it, so that files() sees nothing but what this
// test's store wrote.
class PageUploadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::TestHome() + "/uploads-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  // The order is that of the directory, not of creation, so callers with several files must not
  // rely on it.
  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
    return out;
  }
  base::Status put(PageUploads& uploads, const std::string& id, uint64_t offset, std::string bytes) {
    base::http::StringBody body(std::move(bytes));
    return uploads.append(id, offset, body);
  }
  // The 7-byte buffer is smaller than the 8-byte upload below, so reading that one takes more than
  // one call. A failed read ends the text as the end does, and then shows as a text that is too
  // short.
  static std::string readAll(base::http::BodyReader& body) {
    std::string out;
    char buf[7];
    for (;;) {
      auto n = body.read(buf, sizeof buf);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  std::string dir;
};

TEST_F(PageUploadsTest, FilesArePrivateAndTheOldestGoesPastTheCap) {
  PageUploads uploads(dir, {.max_size = 100, .max_piece = 10, .max_pending = 2});
  auto first = uploads.begin(5), second = uploads.begin(5);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  ASSERT_EQ(files().size(), 2u);
  for (const auto& f : files()) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in place of a regular file would be
    // noticed.
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    EXPECT_TRUE(f.filename().string().starts_with("window-upload.szip.")) << f;
  }
  // With two uploads pending, a third is not refused: the oldest is dropped along with its file.
  // Its identifier is then unknown, while the second and third still take pieces.
  auto third = uploads.begin(5);
  ASSERT_TRUE(third);
  EXPECT_EQ(uploads.pending(), 2u);
  EXPECT_EQ(files().size(), 2u);
  auto dropped = put(uploads, *first, 0, "a");
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().has_code(kNoUploadCode));
  EXPECT_TRUE(put(uploads, *second, 0, "a"));
  EXPECT_TRUE(put(uploads, *third, 0, "a"));

  // One byte above max_size is refused on the announced size, before a piece is sent.
  auto large = uploads.begin(101);
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().has_code(base::http::kBodyTooLargeCode));
  EXPECT_EQ(large.error().text(), "a bundle may have at most 100 bytes");
  uploads.clear();
  EXPECT_TRUE(files().empty());
}

TEST_F(PageUploadsTest, AFailedPieceLeavesNothingOfItself) {
  PageUploads uploads(dir, {.max_size = 100, .max_piece = 4, .max_pending = 4});
  auto id = uploads.begin(8);
  ASSERT_TRUE(id);
  ASSERT_TRUE(put(uploads, *id, 0, "abcd"));
  // Three bytes fit the piece limit of 4, so the failure comes from the second read, after data
  // has already been given.
  BrokenBody broken("efg");
  auto cut = uploads.append(*id, 4, broken);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "connection reset");
  auto large = put(uploads, *id, 4, "efghi");
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().has_code(base::http::kBodyTooLargeCode));
  EXPECT_EQ(large.error().text(), "a piece may have at most 4 bytes");
  // Still the 4 bytes of "abcd": neither the cut piece nor the oversized one left anything. The
  // upload therefore still stands at offset 4, and the same piece can be sent again.
  ASSERT_EQ(std::filesystem::file_size(files().at(0)), 4u);

  ASSERT_TRUE(put(uploads, *id, 4, "efgh"));
  // The returned body can still be read after the name is gone, because an unlinked file lives on
  // for as long as it is open.
  auto body = uploads.finish(*id);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_TRUE(files().empty());  // gone by name while it is read
  EXPECT_EQ((*body)->size(), 8u);
  EXPECT_EQ(readAll(**body), "abcdefgh");
  EXPECT_EQ(uploads.pending(), 0u);
}

// Pieces of one upload sent at once: one of those for the same offset is
// taken, the others are told where the upload stands.
TEST_F(PageUploadsTest, OnePieceAtATime) {
  PageUploads uploads(dir, {.max_size = 100, .max_piece = 10, .max_pending = 4});
  auto id = uploads.begin(4);
  ASSERT_TRUE(id);
  std::atomic<int> taken{0}, refused{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&] {
      auto st = put(uploads, *id, 0, "abcd");
      // A sender that fails with another code is counted in neither number, so 1 and 7 together
      // account for each of the eight.
      if (st) ++taken;
      else if (st.error().has_code(kWrongOffsetCode)) ++refused;
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  auto body = uploads.finish(*id);
  ASSERT_TRUE(body);
  EXPECT_EQ(readAll(**body), "abcd");
}

}  // namespace
}  // namespace mainapp

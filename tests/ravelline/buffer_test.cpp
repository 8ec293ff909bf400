#include "ravelline/buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ravelline {
namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t fill = 1) { return std::vector<uint8_t>(n, fill); }

TEST(Buffer, ReadsAcrossPayloadsThenEndOfStream) {
  Buffer b;
  b.Write(bytes(5));
  b.Write({});
  b.Write(bytes(7));
  uint8_t out[10];
  EXPECT_EQ(*b.Read(out), 10u);
  EXPECT_EQ(*b.Read(out), 2u);
  EXPECT_EQ(*b.Read(std::span<uint8_t>()), 0u);  // no room: at once
  b.Close();
  auto end = b.Read(out);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "EOF");
}

TEST(Buffer, QueuedBytesAreReadBeforeEndOfStream) {
  Buffer b;
  b.Write(bytes(3));
  b.Close();
  uint8_t out[8];
  EXPECT_EQ(*b.Read(out), 3u);
  EXPECT_FALSE(b.Read(out));
}

TEST(Buffer, ReadWaitsForWriteOrClose) {
  for (bool close : {false, true}) {
    Buffer b;
    std::atomic<bool> returned{false};
    base::Result<size_t> got = size_t{0};
    std::thread reader([&] {
      uint8_t out[4];
      got = b.Read(out);
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);
    if (close)
      b.Close();
    else
      b.Write(bytes(2));
    reader.join();
    EXPECT_EQ(got.has_value(), !close);
  }
}

TEST(Buffer, WriterWaitsPastTheLimitUntilTheReaderDrains) {
  Buffer b(8);
  b.Write(bytes(8));
  std::atomic<bool> written{false};
  std::thread writer([&] {
    b.Write(bytes(4));
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written);
  uint8_t out[3];
  EXPECT_EQ(*b.Read(out), 3u);
  writer.join();
  EXPECT_EQ(b.queued(), 9u);
}

TEST(Buffer, CloseReleasesAWaitingWriterAndDropsItsPayload) {
  Buffer b(4);
  b.Write(bytes(4));
  std::thread writer([&] { b.Write(bytes(4)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  b.Close();
  writer.join();
  EXPECT_EQ(b.queued(), 4u);
}

}  // namespace
}  // namespace ravelline

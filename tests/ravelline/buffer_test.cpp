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

// A waiting read ends with the payload, at Close, or at an overrun.
TEST(Buffer, ReadWaitsForWriteCloseOrOverrun) {
  enum Act { kWrite, kClose, kOverrun };
  struct Case {
    Act act;
    const char* want;  // the read's result: a count or an error text
  } cases[] = {{kWrite, "2"}, {kClose, "EOF"}, {kOverrun, "packet buffer overrun"}};
  for (const auto& c : cases) {
    Buffer b(4);
    std::atomic<bool> returned{false};
    base::Result<size_t> got = size_t{0};
    std::thread reader([&] {
      uint8_t out[8];
      got = b.Read(out);
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);
    switch (c.act) {
      case kWrite: EXPECT_TRUE(b.Write(bytes(2))); break;
      case kClose: b.Close(); break;
      case kOverrun: EXPECT_FALSE(b.Write(bytes(5))); break;
    }
    reader.join();
    EXPECT_EQ(got ? std::to_string(*got) : got.error().text(), c.want) << c.want;
  }
}

// The writer never waits for the reader: the payload that would take the
// queue past the limit ends the buffer and frees what it held.
TEST(Buffer, APayloadPastTheLimitOverrunsTheBuffer) {
  Buffer b(8);
  EXPECT_TRUE(b.Write(bytes(5)));
  EXPECT_TRUE(b.Write(bytes(3)));  // exactly the limit
  EXPECT_EQ(b.queued(), 8u);
  EXPECT_FALSE(b.Write(bytes(1)));
  EXPECT_EQ(b.queued(), 0u);
  uint8_t out[16];
  auto r = b.Read(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "packet buffer overrun");
  EXPECT_TRUE(b.Write(bytes(2)));  // dropped, as after Close; reported once
  EXPECT_EQ(b.queued(), 0u);

  Buffer drained(8);
  EXPECT_TRUE(drained.Write(bytes(8)));
  EXPECT_EQ(*drained.Read(std::span(out, 3)), 3u);
  EXPECT_TRUE(drained.Write(bytes(3)));  // room the reader made
  EXPECT_FALSE(drained.Write(bytes(1)));
}

TEST(Buffer, CloseDropsLaterPayloads) {
  Buffer b(4);
  EXPECT_TRUE(b.Write(bytes(4)));
  b.Close();
  EXPECT_TRUE(b.Write(bytes(4)));
  EXPECT_EQ(b.queued(), 4u);
}

}  // namespace
}  // namespace ravelline

#include <gtest/gtest.h>

#include <regex>

#include "fileops/file_tag.h"
#include "fileops/progress_throttle.h"

namespace fileops {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

TEST(ProgressThrottle, OneMessagePerIntervalErrorsAtOnceAndTheRestOnFlush) {
  struct Event {
    int atMs;
    bool force;
    bool allowed;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    bool pendingAtEnd;
  } cases[] = {
      {"three events within 100 ms: the first, then the last through flush",
       {{0, false, true}, {50, false, false}, {100, false, false}},
       true},
      {"a single event", {{0, false, true}}, false},
      {"an error goes at once and restarts the interval",
       {{0, false, true}, {10, true, true}, {200, false, false}, {260, false, true}},
       false},
      {"a full interval later the next one goes", {{0, false, true}, {250, false, true}, {499, false, false}}, true},
  };
  for (const auto& c : cases) {
    TimePoint now{};
    auto throttle = newProgressThrottle(kProgressInterval, [&] { return now; });
    for (const auto& e : c.events) {
      now = TimePoint{} + milliseconds(e.atMs);
      EXPECT_EQ(throttle.allow(e.force), e.allowed) << c.name << " at " << e.atMs;
    }
    EXPECT_EQ(throttle.flush(), c.pendingAtEnd) << c.name;
    EXPECT_FALSE(throttle.flush()) << c.name << ": flush clears";
  }
}

TEST(FileTag, PercentAndEightURLSafeCharactersOfSixRandomBytes) {
  struct Case {
    base::Bytes random;
    const char* tag;
  } cases[] = {
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05}, "%AAECAwQF"},
      {{0xfb, 0xff, 0xbf, 0xfe, 0xef, 0xff}, "%-_-__u__"},
  };
  for (const auto& c : cases) {
    size_t asked = 0;
    auto tag = GenerateFileTag([&](size_t n) -> base::Result<base::Bytes> {
      asked = n;
      return c.random;
    });
    ASSERT_TRUE(tag) << tag.error().text();
    EXPECT_EQ(*tag, c.tag);
    EXPECT_EQ(asked, 6u);
  }

  auto failed = GenerateFileTag([](size_t) -> base::Result<base::Bytes> { return base::fail("no entropy"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no entropy");

  auto a = GenerateFileTag(), b = GenerateFileTag(SecureRandom());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("^%[A-Za-z0-9_-]{8}$"))) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace fileops

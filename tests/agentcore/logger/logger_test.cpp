/*
 * Checks the logger through sinks that keep every Write as one line. A log call formats and
 * sanitizes its text and queues it for each output whose level admits it, and the sinks are
 * written apart from the caller. The tests therefore call Close, which drains the queue, before
 * they count lines. LineWriter is tested directly on a sink and needs no Close.
 */
#include "agentcore/logger/logger.h"

#include <atomic>
#include <latch>
#include <mutex>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

namespace agentcore::logger {
namespace {

// Locked because the logger may write from another thread than the one reading the lines.
class Lines : public Sink {
 public:
  size_t Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(data);
    return data.size();
  }
  // Returns a copy, so a test can walk the lines without holding the lock.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Angle brackets become parentheses, and doubled braces are broken up pair by pair from the left:
// in "{{{" the first two become "{[" and the third stays; in "}}}" the first two become "]}".
TEST(Logger, Sanitize) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<b>{{x}}Done", "(b){[x]}Done"}, {"{{{", "{[{"}, {"}}}", "]}}"}, {"plain", "plain"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.in;
}

TEST(Logger, JsonLines) {
  auto log = NewLogger();
  auto sink = std::make_shared<Lines>();
  log->AddOutput(sink, LogLevel::Trace, 0);
  log->Info("{}{} & {}", "<b>{{x}}Done ", 1, "Two");
  log->InfoWithContext({"user-7"}, "with context");
  log->Close();
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  // Group 3 is the data and group 4 the user id; groups 1 and 2 are the fraction of a second and
  // the zone.
  std::regex line(
      R"re(\{"id":0,"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)","log_level":"Info","data":"(.*)","context":\{"user_id":"(.*)"\}\}\n)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
  // Beyond sanitizing, the text is lowercased ("Done", "Two") and the ampersand is written as a
  // JSON escape.
  EXPECT_EQ(m[3], "(b){[x]}done 1 \\u0026 two");
  EXPECT_EQ(m[4], "");
  ASSERT_TRUE(std::regex_match(lines[1], m, line)) << lines[1];
  EXPECT_EQ(m[4], "user-7");
}

TEST(Logger, Levels) {
  auto log = NewLogger();
  auto warn = std::make_shared<Lines>();
  auto all = std::make_shared<Lines>();
  log->AddOutput(warn, LogLevel::Warning, 0);
  log->AddOutput(all, LogLevel::Trace, 0);
  log->Trace("t");
  log->Debug("d");
  log->Info("i");
  log->Warning("w");
  log->Error("e");
  // 7 has no level name. It still passes the Warning threshold, so warn gets three lines (w, e,
  // seven) and all gets six.
  log->Log({}, static_cast<LogLevel>(7), "seven");
  log->Close();
  EXPECT_EQ(warn->lines().size(), 3u);
  EXPECT_EQ(all->lines().size(), 6u);
  // Without this flag the loop would pass even if the line were missing.
  bool seven = false;
  for (const auto& l : warn->lines())
    if (l.find("\"data\":\"seven\"") != std::string::npos) {
      seven = true;
      EXPECT_NE(l.find("\"log_level\":\"\""), std::string::npos) << l;
    }
  EXPECT_TRUE(seven);
}

TEST(Logger, OneOutputPerSink) {
  auto log = NewLogger();
  auto sink = std::make_shared<Lines>();
  log->AddOutput(sink, LogLevel::Error, 0);
  log->AddOutput(sink, LogLevel::Trace, kDate | kTime);  // ignored: keeps Error and no header
  log->Info("dropped");
  log->Error("kept");
  log->Close();
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind at position 0 tests for a prefix: the line starts with the JSON itself, not with a date.
  EXPECT_EQ(lines[0].rfind("{\"id\":0", 0), 0u) << lines[0];
}

TEST(Logger, RawWritesAndSources) {
  auto log = NewLogger();
  auto sink = std::make_shared<Lines>();
  log->AddOutput(sink, LogLevel::Error, 0);
  // An empty write adds no line, which is why only two are expected below.
  EXPECT_EQ(log->Write(""), 0u);
  // Raw text skips the JSON form and the Error threshold but is still sanitized. The result counts
  // the 11 bytes passed in.
  EXPECT_EQ(log->Write("Raw <text>\n"), 11u);
  log->CreateSource("src")->Print("From Source");
  log->Close();
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Raw (text)\n");
  EXPECT_EQ(lines[1], "[src] From Source\n");
}

TEST(Logger, NoOutputsWriteNothing) {
  auto log = NewLogger();
  log->Info("nothing {}", 1);
  log->Close();
  auto sink = std::make_shared<Lines>();
  log->AddOutput(sink, LogLevel::Trace, 0);  // outputs may be added again after Close
  log->Info("again");
  log->Close();
  // Only "again" arrives; the line logged while there were no outputs was not saved for later
  // ones.
  EXPECT_EQ(sink->lines().size(), 1u);
}

// A sink that holds the first line it gets until released.
class StuckSink : public Lines {
 public:
  size_t Write(std::string_view data) override {
    // exchange returns the old value, so only the first call waits here and later ones go straight
    // through.
    if (!first_.exchange(true)) {
      entered.count_down();
      released.wait();
    }
    return Lines::Write(data);
  }
  std::latch entered{1};
  std::latch released{1};

 private:
  std::atomic<bool> first_{false};
};

// A stuck output neither blocks the callers nor lets the queue grow: past
// the bound the oldest waiting lines go, and the outputs share the bound.
TEST(Logger, AStuckOutputCostsLinesNotTheCaller) {
  auto stuck = std::make_shared<StuckSink>();
  auto other = std::make_shared<Lines>();
  // The byte bound of 1 MiB is far above what waits here, so the limit of 4 jobs decides.
  auto log = NewLogger({.max_jobs = 4, .max_bytes = 1 << 20});
  log->AddOutput(stuck, LogLevel::Trace, 0);
  log->Info("first");
  // Wait until "first" has left the queue; while still waiting there it could be dropped with the
  // old entries.
  stuck->entered.wait();
  // Added after "first" was logged, so this sink gets entries only.
  log->AddOutput(other, LogLevel::Trace, 0);
  for (int i = 0; i < 1000; ++i) log->Info("entry {}", i);
  // Has to come before Close, which waits for the stuck output to finish its lines.
  stuck->released.count_down();
  log->Close();
  auto lines = stuck->lines();
  // Each entry is one job per output, so the 4 jobs left are entries 998 and 999 for both: 1 + 2
  // lines here and 2 in other.
  ASSERT_EQ(lines.size(), 3u);  // "first", then what the bound kept for it
  EXPECT_NE(lines[0].find("\"data\":\"first\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"data\":\"entry 998\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"data\":\"entry 999\""), std::string::npos) << lines[2];
  ASSERT_EQ(other->lines().size(), 2u);
  EXPECT_NE(other->lines()[1].find("\"data\":\"entry 999\""), std::string::npos) << other->lines()[1];
}

TEST(LineWriter, Header) {
  auto sink = std::make_shared<Lines>();
  // The prefix comes before the time, and Print adds the line end. kUTC leaves no mark in the
  // text.
  LineWriter w(sink, "p: ", kDate | kTime | kMicroseconds | kUTC);
  w.Print("msg");
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(p: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} msg\n)"))) << lines[0];
}

}  // namespace
}  // namespace agentcore::logger

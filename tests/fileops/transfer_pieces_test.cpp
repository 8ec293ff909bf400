/*
 * Tests three small parts of an upload without a server: the throttle for progress messages, the
 * random tag that file names carry, and the writer that turns upload events into messages on a
 * stream. Time and randomness come in as functions, so most cases run on fixed values. The
 * progress tests queue their events, close the channel and only then call Run on the same thread.
 * What the recording connection holds afterwards is compared with the expected messages.
 */
#include <gtest/gtest.h>

#include <regex>

#include "fakes/accounts/recording_conn.h"
#include "fileops/file_tag.h"
#include "fileops/progress_throttle.h"
#include "fileops/upload_progress.h"

namespace fileops {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// An event passes when a full interval has gone by since the last one that passed. One held back
// is remembered until a later one passes or flush reports it.
TEST(ProgressThrottle, OneMessagePerIntervalErrorsAtOnceAndTheRestOnFlush) {
  struct Event {
    int atMs;
    bool force;
    bool allowed;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    // True when the last event was held back. In the error case the event at 200 is only 190 ms
    // after the error at 10 and waits, but the one at 260 is 250 ms after it, passes, and leaves
    // nothing pending.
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
    // The throttle reads this variable by reference, so setting it moves its clock. The first
    // event passes even at the clock's zero.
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

// Six bytes are 48 bits, which make eight characters of six bits with no padding. In the second
// case 0xfb 0xff 0xbf splits into 62, 63, 62, 63, written as "-_-_" where plain base64 would have
// "+/+/".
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

  // A failing source gives no tag, and its error comes through unchanged.
  auto failed = GenerateFileTag([](size_t) -> base::Result<base::Bytes> { return base::fail("no entropy"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no entropy");

  auto a = GenerateFileTag(), b = GenerateFileTag(SecureRandom());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("^%[A-Za-z0-9_-]{8}$"))) << *a;
  // Two equal tags would need the same 48 random bits twice, so a chance failure can be ruled out.
  EXPECT_NE(*a, *b);
}

TEST(FileUploadProgress, ThrottledMessagesTheFinalValuesAndTheCloseLast) {
  struct Event {
    int atMs;
    int64_t bytes;
    bool failed;
  };
  struct Sent {
    int64_t bytes;
    bool failed;
    bool operator==(const Sent&) const = default;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    // In the first case 10 goes out at once, 20 and 30 are held back, and only the newer of the
    // two follows at the end. Errors skip the wait, so both of them are sent.
    std::vector<Sent> sent;
  } cases[] = {
      {"three events within 100 ms", {{0, 10, false}, {50, 20, false}, {100, 30, false}}, {{10, false}, {30, false}}},
      {"a single event", {{0, 7, false}}, {{7, false}}},
      {"an error goes at once",
       {{0, 10, false}, {20, 10, true}, {40, 10, true}},
       {{10, false}, {10, true}, {10, true}}},
      {"no event at all", {}, {}},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<fakes::RecordingConn>();
    auto stream = conn->MakeStream(1, agentcore::connection::StreamWriteOnly);
    ASSERT_TRUE(stream);
    std::vector<TimePoint> times;
    for (const auto& e : c.events) times.push_back(TimePoint{} + milliseconds(e.atMs));
    size_t asked = 0;
    CurrentFileTransferStats start;
    start.Name = "a.bin";
    start.TotalBytes = 30;
    // The clock hands out one time per event. A reading beyond the last event makes at() throw, so
    // the writer may look at the clock only when an event arrives.
    fileUploadProgress progress(*stream, start, newProgressThrottle(kProgressInterval, [&] {
                                  return times.at(asked++);
                                }));
    // Nothing receives until Run starts, so the channel must hold all the events. The extra place
    // keeps its capacity above zero in the case without events.
    morvane::FileUploadEvents events(c.events.size() + 1);
    for (const auto& e : c.events) {
      morvane::FileUploadEvent ev;
      ev.FileStats.Read.Bytes = e.bytes;
      if (e.failed) ev.Error = base::Error("chunk failed");
      ASSERT_TRUE(events.send(std::move(ev)));
    }
    // Run reads until the channel is closed and would otherwise wait for more events.
    events.close();
    progress.Run(events);
    progress.Close();

    std::vector<Sent> sent;
    for (const auto& m : conn->Messages<CurrentFileTransferStats>(1)) {
      EXPECT_EQ(m.Name, "a.bin") << c.name;
      EXPECT_EQ(m.TotalBytes, 30) << c.name;
      sent.push_back({m.TransferredBytes, m.Error != nullptr});
    }
    EXPECT_EQ(sent, c.sent) << c.name;
    // The close is the last chunk in every case, even when no message was sent before it.
    EXPECT_EQ(conn->Chunks().back().chunk.Status, agentcore::connection::chunkClose) << c.name;
  }
}

// Fail adds its error only when the last message sent was not an error already, so a reader sees
// the first cause and not a second one on top.
TEST(FileUploadProgress, AFailureAfterTheChunksIsSentOnceUnlessAnErrorWasLast) {
  for (bool chunkFailed : {false, true}) {
    auto conn = std::make_shared<fakes::RecordingConn>();
    auto stream = conn->MakeStream(1, agentcore::connection::StreamWriteOnly);
    ASSERT_TRUE(stream);
    fileUploadProgress progress(*stream, CurrentFileTransferStats{}, newProgressThrottle(kProgressInterval));
    morvane::FileUploadEvents events(1);
    morvane::FileUploadEvent ev;
    if (chunkFailed) ev.Error = base::Error("chunk failed");
    ASSERT_TRUE(events.send(std::move(ev)));
    events.close();
    progress.Run(events);
    progress.Fail(base::Error("failed to upload key: refused"));
    auto msgs = conn->Messages<CurrentFileTransferStats>(1);
    // Without a chunk error there is one progress message and then the failure. With one, Fail
    // adds nothing and "chunk failed" stays last.
    ASSERT_EQ(msgs.size(), chunkFailed ? 1u : 2u);
    ASSERT_TRUE(msgs.back().Error);
    EXPECT_EQ(msgs.back().Error->Message, chunkFailed ? "chunk failed" : "failed to upload key: refused");
  }
}

}  // namespace
}  // namespace fileops

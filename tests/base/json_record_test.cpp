#include "base/json_record.h"

#include <gtest/gtest.h>

#include "base/msgpack.h"

namespace base {
namespace {

struct Pair {
  int64_t A = 0;
  std::string B;
  std::vector<int64_t> C;
};
ZR_JSON_FIELDS(Pair, ZR_FIELD(A, "a"), ZR_FIELD(B, "b", json::kOmitEmpty), ZR_FIELD(C, "c"))

TEST(RecordFields, BothCodecsWriteTheDeclaredFieldsInOrder) {
  Pair p{7, "", {1}};
  EXPECT_EQ(json::encode_text(p), R"({"a":7,"c":[1]})");
  auto m = msgpack::parse(msgpack::encode(p));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->entries.size(), 2u);  // "b" is left out, so the map header counts two
  EXPECT_EQ(m->entries[0].first.bytes, "a");
  EXPECT_EQ(m->entries[1].first.bytes, "c");
  p.B = "x";
  EXPECT_EQ(json::encode_text(p), R"({"a":7,"b":"x","c":[1]})");
}

// The same keys with a number where Pair has its string.
struct NumberedPair {
  int64_t A = 0;
  int64_t B = 0;
  std::vector<int64_t> C;
};
ZR_JSON_FIELDS(NumberedPair, ZR_FIELD(A, "a"), ZR_FIELD(B, "b"), ZR_FIELD(C, "c"))

// Decoding stops at the first field that fails: the ones before it are
// filled, the ones after it keep their values, in both codecs.
TEST(RecordFields, DecodingStopsAtTheFirstBadField) {
  const NumberedPair wrong{2, 3, {4}};
  Pair j{1, "old", {9}};
  auto js = json::decode(json::encode(wrong), j);
  Pair m{1, "old", {9}};
  auto ms = msgpack::decode(std::string_view(msgpack::encode(wrong)), m);
  for (auto [st, p] : {std::pair{&js, &j}, std::pair{&ms, &m}}) {
    ASSERT_FALSE(*st);
    EXPECT_NE(st->error().text().find("b"), std::string::npos) << st->error().text();
    EXPECT_EQ(p->A, 2);
    EXPECT_EQ(p->B, "old");
    EXPECT_EQ(p->C, std::vector<int64_t>{9});
  }
}

using std::chrono::nanoseconds;
using std::chrono::seconds;
using json::Time;

TEST(TimeText, WrittenInUTCWithTheFractionTrimmed) {
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {Time{}, "1970-01-01T00:00:00Z"},
      {Time(seconds(1714558830)), "2024-05-01T10:20:30Z"},
      {Time(seconds(1714558830) + nanoseconds(500000000)), "2024-05-01T10:20:30.5Z"},
      {Time(seconds(1714558830) + nanoseconds(123456789)), "2024-05-01T10:20:30.123456789Z"},
      {Time(seconds(1714558830) + nanoseconds(1000)), "2024-05-01T10:20:30.000001Z"},
      {Time(seconds(-1)), "1969-12-31T23:59:59Z"},
      {Time(seconds(951782400)), "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::format_time(c.t), c.text);
    auto back = json::parse_time(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().text();
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

TEST(TimeText, ReadWithItsOffsetAndStrictly) {
  const Time noon(seconds(1714564800));  // 2024-05-01T12:00:00Z
  for (const char* same : {"2024-05-01T12:00:00Z", "2024-05-01t12:00:00z", "2024-05-01T14:30:00+02:30",
                           "2024-05-01T02:00:00-10:00", "2024-05-01T12:00:00.000Z"}) {
    auto t = json::parse_time(same);
    ASSERT_TRUE(t) << same << ": " << t.error().text();
    EXPECT_EQ(*t, noon) << same;
  }
  for (const char* bad : {"2023-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                          "2024-04-31T00:00:00Z", "2024-05-00T00:00:00Z", "2024-05-01T24:00:00Z",
                          "2024-05-01T12:60:00Z", "2024-05-01T12:00:60Z", "2024-05-01T12:00:00+24:00",
                          "2024-05-01T12:00:00+01:60", "2024-05-01T12:00:00", "2024-05-01 12:00:00Z",
                          "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00.1234567891Z", "2024-05-01T12:00:00Zx",
                          "2024-05-01T12:00:00+0100", "+024-05-01T12:00:00Z", "9999-01-01T00:00:00Z", ""}) {
    auto t = json::parse_time(bad);
    EXPECT_FALSE(t) << bad;
  }
  EXPECT_EQ(json::parse_time("2023-02-30T00:00:00Z").error().text(),
            R"(parsing time "2023-02-30T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse)");
}

struct Stamped {
  Time At;
};
ZR_JSON_FIELDS(Stamped, ZR_FIELD(At, "at"))

TEST(TimeText, RecordTimesAreTextInJSONAndTimestampsInMessagePack) {
  Stamped s{Time(seconds(1714558830) + nanoseconds(250))};
  EXPECT_EQ(json::encode_text(s), R"({"at":"2024-05-01T10:20:30.00000025Z"})");
  Stamped j;
  ASSERT_TRUE(json::decode_text(R"({"at":"2024-05-01T12:20:30.00000025+02:00"})", j));
  EXPECT_EQ(j.At, s.At);
  EXPECT_EQ(json::decode_text(R"({"at":5})", j).error().text(),
            "json: cannot unmarshal number into field at of type time.Time");
  auto m = msgpack::parse(msgpack::encode(s));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->entries.at(0).second.kind, msgpack::Value::Kind::kExt);
}

}  // namespace
}  // namespace base

// The MessagePack rules every agent record is written and read by.
#include "base/msgpack.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace {

namespace mp = base::msgpack;
using namespace std::chrono;

std::string hex(const std::string& s) { return base::hex_encode(s); }
std::string unhex(std::string_view h) {
  auto b = base::hex_decode(h);
  return b ? std::string(base::as_text(*b)) : std::string();
}

struct Inner {
  std::string Name;
  int64_t N = 0;
};
ZR_JSON_FIELDS(Inner, ZR_FIELD(Name, "name"), ZR_FIELD(N, "n"))

struct Outer {
  uint32_t ID = 0;
  std::string Text;
  base::Bytes Data;
  bool Flag = false;
  std::vector<Inner> Items;
  std::optional<Inner> Maybe;
  std::shared_ptr<Inner> Ref;
  std::vector<std::string> Tags;
  mp::Value Any;
};
ZR_JSON_FIELDS(Outer, ZR_FIELD(ID, "id"), ZR_FIELD(Text, "text"), ZR_FIELD(Data, "data"), ZR_FIELD(Flag, "flag"),
               ZR_FIELD(Items, "items"), ZR_FIELD(Maybe, "maybe"), ZR_FIELD(Ref, "ref"),
               ZR_FIELD(Tags, "tags", base::json::kOmitEmpty), ZR_FIELD(Any, "any"))

TEST(MessagePack, IntegersTakeTheirSmallestForm) {
  struct Case {
    int64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},         {127, "7f"},         {128, "cc80"},         {255, "ccff"},
      {256, "cd0100"},   {65536, "ce00010000"}, {-1, "ff"},          {-32, "e0"},
      {-33, "d0df"},     {-129, "d1ff7f"},    {int64_t{1} << 32, "cf0000000100000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(mp::encode(c.v)), c.hex) << c.v;
  EXPECT_EQ(hex(mp::encode(uint64_t{18446744073709551615u})), "cfffffffffffffffff");
}

TEST(MessagePack, AnyIntegerFormDecodes) {
  for (const char* h : {"05", "cc05", "cd0005", "ce00000005", "cf0000000000000005", "d005", "d10005",
                        "d200000005", "d30000000000000005"}) {
    uint8_t v = 0;
    ASSERT_TRUE(mp::decode(unhex(h), v)) << h;
    EXPECT_EQ(v, 5) << h;
  }
  uint8_t small = 0;
  auto big = mp::decode(unhex("cd0100"), small);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "msgpack: cannot decode uint64 as integer in range");
  int8_t neg = 0;
  ASSERT_TRUE(mp::decode(unhex("d0df"), neg));
  EXPECT_EQ(neg, -33);
}

TEST(MessagePack, RecordsAreMapsInDeclaredOrder) {
  Outer o;
  o.ID = 7;
  o.Text = "hi";
  o.Data = {1, 2};
  o.Items = {{"a", 1}};
  std::string enc = mp::encode(o);
  // 8 entries: "tags" is left out when empty; nil for the empty optional,
  // pointer and value.
  EXPECT_EQ(hex(enc),
            "88"
            "a26964" "07"
            "a474657874" "a26869"
            "a464617461" "c4020102"
            "a4666c6167" "c2"
            "a56974656d73" "91" "82" "a46e616d65" "a161" "a16e" "01"
            "a56d61796265" "c0"
            "a3726566" "c0"
            "a3616e79" "c0");
  o.Tags = {"x"};
  auto v = mp::parse(mp::encode(o));
  ASSERT_TRUE(v);
  ASSERT_NE(v->find("tags"), nullptr);
  EXPECT_EQ(v->entries.size(), 9u);
}

TEST(MessagePack, DecodingMatchesKeysByName) {
  // Keys in another order, an unknown key, a missing key; "text" as bin.
  mp::Writer w;
  w.map_header(4);
  w.str("unknown");
  w.array_header(1);
  w.nil();
  w.str("data");
  w.bin(std::string("\x09", 1));
  w.str("id");
  w.uint64(9);
  w.str("ref");
  w.map_header(1);
  w.str("n");
  w.int64(-4);
  Outer o;
  o.Text = "kept";
  ASSERT_TRUE(mp::decode(w.buffer(), o));
  EXPECT_EQ(o.ID, 9u);
  EXPECT_EQ(o.Text, "kept");
  EXPECT_EQ(o.Data, base::Bytes{9});
  ASSERT_TRUE(o.Ref);
  EXPECT_EQ(o.Ref->N, -4);
}

TEST(MessagePack, WrongTypesFail) {
  Outer o;
  mp::Writer w;
  w.map_header(1);
  w.str("flag");
  w.str("yes");
  auto st = mp::decode(w.buffer(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "msgpack: cannot decode string as bool (field \"flag\")");
  auto not_map = mp::decode(mp::encode(int64_t{3}), o);
  ASSERT_FALSE(not_map);
  EXPECT_EQ(not_map.error().text(), "msgpack: cannot decode uint64 as map");
}

TEST(MessagePack, TimestampForms) {
  struct Case {
    mp::Time t;
    const char* hex;
  } cases[] = {
      {mp::Time(seconds(1)), "d6ff00000001"},
      {mp::Time(seconds(1) + nanoseconds(5)), "d7ff0000001400000001"},
      {mp::Time(seconds(int64_t{1} << 32)), "d7ff0000000100000000"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string enc = mp::encode(cases[i].t);
    EXPECT_EQ(hex(enc), cases[i].hex) << i;
    mp::Time back;
    ASSERT_TRUE(mp::decode(enc, back));
    EXPECT_EQ(back, cases[i].t);
  }
  // Before 1970: the 96-bit form with a negative second count.
  mp::Time before(seconds(-1) + nanoseconds(1));
  std::string enc = mp::encode(before);
  EXPECT_EQ(hex(enc), "c70cff00000001ffffffffffffffff");
  mp::Time back;
  ASSERT_TRUE(mp::decode(enc, back));
  EXPECT_EQ(back, before);
  EXPECT_FALSE(mp::decode(unhex("c70cff00000000" "7fffffffffffffff"), back));  // out of range
  EXPECT_FALSE(mp::decode(unhex("d6fe00000001"), back));                       // another extension
}

TEST(MessagePack, MalformedDocuments) {
  struct Case {
    std::string data;
    const char* error;
  } cases[] = {
      {"", "msgpack: empty document"},
      {unhex("92"), "msgpack: unexpected end of document"},
      {unhex("c4ff"), "msgpack: unexpected end of document"},
      {std::string(2000, '\x91') + unhex("c0"), "msgpack: document nested too deeply"},
  };
  for (const auto& c : cases) {
    auto v = mp::parse(c.data);
    ASSERT_FALSE(v) << hex(c.data.substr(0, 8));
    EXPECT_EQ(v.error().text(), c.error);
  }
  auto reserved = mp::parse(unhex("c1"));
  ASSERT_FALSE(reserved);
  EXPECT_TRUE(reserved.error().text().starts_with("msgpack: invalid document")) << reserved.error().text();
}

TEST(MessagePack, UntypedValuesRoundTrip) {
  mp::Value v = mp::Value::map({{mp::Value::str("a"), mp::Value::array({mp::Value::integer(-5), mp::Value::bin("x"),
                                                                        mp::Value::ext(1, "\x01\x02")})},
                                {mp::Value::str("b"), mp::Value::nil()}});
  auto back = mp::parse(mp::encode(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  // Bytes after the first value are not read.
  auto first = mp::parse(unhex("01ff"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, mp::Value::integer(1));
}

// A strict reader refuses a whole document over one str that is not UTF-8;
// every byte that starts no well-formed sequence goes out as U+FFFD, and
// byte strings go as they are.
TEST(MessagePack, TextsAreAlwaysUTF8) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain", "made.txt", "made.txt"},
      {"two-byte and four-byte", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"overlong slash", "made\xC0\xAF.txt", "made\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
      {"lone continuation", "a\x80", "a\xEF\xBF\xBD"},
      {"cut short", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"Latin-1", "caf\xE9", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    mp::Writer w;
    w.str(c.in);
    mp::Writer want;
    want.str(c.out);  // valid already
    EXPECT_EQ(hex(w.take()), hex(want.take())) << c.name;
    auto back = mp::parse(mp::encode(mp::Value::map({{mp::Value::str(c.in), mp::Value::str(c.in)}})));
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->entries[0].first.bytes, c.out) << c.name;
    EXPECT_EQ(back->entries[0].second.bytes, c.out) << c.name;
  }
  EXPECT_EQ(hex(mp::encode(mp::Value::bin("made\xC0\xAF"))), "c4066d616465c0af");
}

}  // namespace

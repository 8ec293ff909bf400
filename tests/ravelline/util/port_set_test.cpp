#include "ravelline/util/port_set.h"

#include <gtest/gtest.h>

#include "ravelline/firewall.h"

namespace ravelline::util {
namespace {

std::string error_of(const base::Status& st) { return st ? "" : st.error().text(); }

TEST(PortSet, AddingKeepsPortZeroAndNumbersAbove65535Out) {
  PortSet s;
  s.Set(0);
  s.Set(65536);
  s.Set(-1);
  EXPECT_EQ(s.Cardinality(), 0);
  EXPECT_EQ(error_of(s.CheckedSet(65536)), "invalid port (65536): port must be within range [1, 65535]");
  EXPECT_EQ(error_of(s.CheckedSet64(0)), "invalid port (0): port must be within range [1, 65535]");
  EXPECT_EQ(s.Cardinality(), 0);
  EXPECT_TRUE(s.CheckedSet(65535));
  EXPECT_TRUE(s.Get(65535));
}

TEST(PortSet, Ranges) {
  struct Case {
    const char* name;
    void (PortSet::*op)(int64_t, int64_t);
    int64_t a, b;
    int count, first, last;
  } cases[] = {
      {"inclusive 0..0 adds port 1", &PortSet::SetRangeInclusive, 0, 0, 1, 1, 1},
      {"inclusive reversed adds nothing", &PortSet::SetRangeInclusive, 100, 50, 0, -1, -1},
      {"inclusive clamps the top", &PortSet::SetRangeInclusive, 65000, 70000, 536, 65000, 65535},
      {"half-open up to 65536", &PortSet::SetRangeHalfOpen, 1, 65536, 65535, 1, 65535},
      {"half-open empty", &PortSet::SetRangeHalfOpen, 5, 5, 0, -1, -1},
      {"half-open negative top", &PortSet::SetRangeHalfOpen, 1, -5, 0, -1, -1},
  };
  for (const auto& c : cases) {
    PortSet s;
    (s.*c.op)(c.a, c.b);
    EXPECT_EQ(s.Cardinality(), c.count) << c.name;
    EXPECT_EQ(s.Next(-1), c.first) << c.name;
    EXPECT_EQ(s.Len() - 1, c.last) << c.name;
  }
}

TEST(PortSet, QueriesAndRemovals) {
  PortSet s;
  s.SetAll();
  EXPECT_EQ(s.Cardinality(), 65535);
  EXPECT_EQ(s.Len(), 65536);
  EXPECT_FALSE(s.Get(0));
  s.ClearRangeInclusive(2, 65535);
  s.Clear(-4);
  EXPECT_EQ(s.String(), "01");
  s.ClearAll();
  EXPECT_EQ(s.Len(), 0);
  EXPECT_EQ(s.String(), "");

  PortSet t;
  t.Set(22);
  t.Set(80);
  EXPECT_EQ(t.Next(-1), 22);
  EXPECT_EQ(t.Next(22), 80);
  EXPECT_EQ(t.Next(80), -1);
  t.ClearRangeHalfOpen(80, 81);
  t.ClearRangeHalfOpen(22, 22);
  EXPECT_EQ(t.AsSliceU16(), std::vector<uint16_t>{22});

  PortSet u;
  u.Set(1);
  u.Set(3);
  EXPECT_EQ(u.String(), "0101");
}

TEST(PortSet, Algebra) {
  PortSet a, b;
  a.SetRangeInclusive(1, 5);
  b.SetRangeInclusive(4, 200);
  PortSet i = a.Clone(), d = a.Clone(), u = a.Clone();
  i.Intersect(b);
  d.Difference(b);
  u.Union(b);
  EXPECT_EQ(i.AsSliceU16(), (std::vector<uint16_t>{4, 5}));
  EXPECT_EQ(d.AsSliceU16(), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(u.Cardinality(), 200);
  EXPECT_EQ(a.Cardinality(), 5);  // the receivers were clones
}

TEST(PortSet, MarshalTOML) {
  PortSet s;
  EXPECT_EQ(*s.MarshalTOML(), "[]");
  s.Set(2);
  s.Set(1);
  EXPECT_EQ(*s.MarshalTOML(), "[1,2]");
}

TEST(PortSet, UnmarshalJSON) {
  struct Case {
    std::string json;
    const char* ports;  // MarshalTOML after the decode
    const char* error;  // "" for success
  } cases[] = {
      {R"([22, "80", "8000-8002"])", "[22,80,8000,8001,8002]", ""},
      {R"("22")", "[22]", ""},
      {"null", "[]", ""},
      {"22 garbage after the value", "[22]", ""},
      {"22.0", "[]", R"(invalid port (22.0): strconv.ParseInt: parsing "22.0": invalid syntax)"},
      {"1e3", "[]", R"(invalid port (1e3): strconv.ParseInt: parsing "1e3": invalid syntax)"},
      {"99999999999999999999", "[]",
       R"(invalid port (99999999999999999999): strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {"[22, true]", "[22]", "bad port value at index 1 (true): expected integer, string, or array, got bool"},
      {"[[22]]", "[]", "bad port value at index 0 ([22]): expected integer, string, or array, got array"},
      {R"({"a": 1})", "[]", "expected integer, string, or array, got object"},
      {R"("80-22")", "[]", "in port range (80-22) min port greater than max port"},
      {R"("0-10")", "[]", "min port in port range (0-10) out of range"},
      {R"("10-70000")", "[]", "max port in port range (10-70000) out of range"},
      {R"("22 ")", "[]", "invalid port (22 )"},
      {R"("-5")", "[]", "invalid port (-5)"},
      {R"("0")", "[]", "invalid port (0): port must be within range [1, 65535]"},
      {R"("70000")", "[]", "invalid port (70000): port must be within range [1, 65535]"},
      {R"("9999999999")", "[]", R"(invalid port (9999999999): strconv.ParseInt: parsing "9999999999": value out of range)"},
      {R"("1-9999999999")", "[]",
       R"(invalid number in port range (9999999999): strconv.ParseInt: parsing "9999999999": value out of range)"},
      {"[0]", "[]", "bad port value at index 0 (0): invalid port (0): port must be within range [1, 65535]"},
      {"-0", "[]", "invalid port (0): port must be within range [1, 65535]"},
      {"[22, 2.5e0]", "[22]", R"(bad port value at index 1 (2.5e0): invalid port (2.5e0): strconv.ParseInt: parsing "2.5e0": invalid syntax)"},
      {R"([22, {"p": [1, 2]}, 80])", "[22]", "bad port value at index 1 (map[...]): expected integer, string, or array, got object"},
      {R"([22, null])", "[22]", "bad port value at index 1 (<nil>): expected integer, string, or array, got null"},
      // Input that is no JSON value: nothing is added, the reader's own error.
      {"", "[]", "EOF"},
      {"   ", "[]", "EOF"},
      {"[22, 80", "[]", "unexpected end of JSON input"},
      {"[22,]", "[]", "invalid character ']' looking for beginning of value"},
      {R"("22)", "[]", "unexpected end of JSON input"},
      {"tru", "[]", "unexpected end of JSON input"},
      {"1e400", "[]", "json: cannot unmarshal number 1e400 into value of type float64"},
      {std::string(600, '['), "[]", "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    PortSet s;
    auto st = s.UnmarshalJSON(c.json);
    EXPECT_EQ(*s.MarshalTOML(), c.ports) << c.json;
    EXPECT_EQ(error_of(st), c.error) << c.json;
  }
}

TEST(PortSet, DecodingAddsToPresentMembersAndKeepsThemOnFailure) {
  PortSet s;
  s.Set(5);
  EXPECT_FALSE(s.UnmarshalJSON(R"([7, "x"])"));
  EXPECT_EQ(*s.MarshalTOML(), "[5,7]");
  EXPECT_EQ(error_of(s.UnmarshalJSON("[1,")), "unexpected end of JSON input");
  EXPECT_EQ(*s.MarshalTOML(), "[5,7]");
}

TEST(PortSet, UnmarshalTOML) {
  using A = ConfigValue::Array;
  struct Case {
    ConfigValue value;
    const char* ports;
    const char* error;
  } cases[] = {
      {{22.0}, "[22]", ""},
      {{int64_t{443}}, "[443]", ""},
      {{22.5}, "[]", "cannot specify fractional number as port: 22.500000"},
      {{std::numeric_limits<double>::quiet_NaN()}, "[]", "invalid number: NaN"},
      {{std::numeric_limits<double>::infinity()}, "[]", "invalid number: +Inf"},
      {{A{{int64_t{1}}, {std::string("3-4")}}}, "[1,3,4]", ""},
      {{int64_t{-1}}, "[]", "invalid port (-1): port must be within range [1, 65535]"},
      {{ConfigValue::Other{"datetime", "1979-05-27"}}, "[]", "expected integer, string, or array, got datetime"},
  };
  for (const auto& c : cases) {
    PortSet s;
    auto st = s.UnmarshalTOML(c.value);
    EXPECT_EQ(*s.MarshalTOML(), c.ports) << c.error;
    EXPECT_EQ(error_of(st), c.error);
  }
}

TEST(Firewall, AllowsOnlyWhatItHolds) {
  auto all = NewWhitelist();
  EXPECT_TRUE(all->AccessAllowed(1));
  EXPECT_TRUE(all->AccessAllowed(65535));
  EXPECT_FALSE(all->AccessAllowed(0));

  auto fw = NewFirewall();
  for (int p : {0, 1, 22, 3389, 65535}) EXPECT_FALSE(fw->AccessAllowed(static_cast<uint16_t>(p))) << p;
  fw->AllowPort(3389);
  fw->AllowPort(0);
  EXPECT_EQ(fw->AllowedPorts().AsSliceU16(), std::vector<uint16_t>{3389});

  fw->ClearAllowedPorts();
  fw->AllowPortRange(8000, 8010);
  fw->DisallowPortRange(8005, 8006);
  fw->AllowPortRange(9000, 8000);
  fw->DisallowPortRange(8010, 8009);
  EXPECT_EQ(fw->AllowedPorts().AsSliceU16(),
            (std::vector<uint16_t>{8000, 8001, 8002, 8003, 8004, 8007, 8008, 8009, 8010}));
  fw->DisallowPort(8000);
  EXPECT_FALSE(fw->AccessAllowed(8000));

  auto copy = fw->AllowedPorts();
  copy.Set(1);
  EXPECT_FALSE(fw->AccessAllowed(1));
  fw->ClearAllowedPorts();
  EXPECT_EQ(fw->AllowedPorts().Cardinality(), 0);
  EXPECT_EQ(copy.Cardinality(), 9);
}

}  // namespace
}  // namespace ravelline::util

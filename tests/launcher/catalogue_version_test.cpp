/*
 * Pins how version values are ordered, read from text and written as text or JSON. The tables call
 * the version types' own methods directly, without a launcher object or shared state, so the tests
 * can run in any order. The JSON part goes through the base encoder and decoder and includes a
 * round trip of an installed version.
 */
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "launcher/catalogue/version.h"

namespace launcher {

using catalogue::InstalledVersion;
using catalogue::IVersion;

namespace {

TEST(IVersionTest, CompareOrdersNumbersThenTagBelowUntagged) {
  struct Case {
    IVersion a, b;
    int want;  // sign of a.Compare(b)
  } cases[] = {
      {{1, 2, 3, "beta"}, {1, 2, 3, ""}, -1},
      {{1, 2, 3, ""}, {1, 2, 3, "beta"}, 1},
      {{1, 10, 0, ""}, {1, 9, 5, ""}, 1},
      {{2, 0, 0, ""}, {1, 99, 99, ""}, 1},
      {{1, 2, 3, ""}, {1, 2, 4, "rc"}, -1},
      {{1, 2, 3, ""}, {1, 2, 3, ""}, 0},
      // Not an ordering: two tagged versions with equal numbers are each below the other.
      {{1, 2, 3, "beta"}, {1, 2, 3, "rc"}, -1},
      {{1, 2, 3, "rc"}, {1, 2, 3, "beta"}, -1},
      {{1, 2, 3, "rc"}, {1, 2, 3, "rc"}, -1},
      {{INT64_MIN, 0, 0, ""}, {INT64_MAX, 0, 0, ""}, -1},
  };
  for (const auto& c : cases) {
    // The sign alone is compared, so Compare may return any magnitude. The INT64_MIN case needs a
    // real comparison: subtracting INT64_MAX from it overflows and, wrapped, gives 1, the wrong
    // sign.
    int64_t got = c.a.Compare(c.b);
    int sign = got < 0 ? -1 : got > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.want) << c.a.String() << " vs " << c.b.String();
  }
}

TEST(IVersionTest, UnmarshalTextReadsOnlyTheTaggedForm) {
  struct Case {
    const char* text;
    IVersion want;
  } cases[] = {
      {"2.5.1-rc1", {2, 5, 1, "rc1"}},
      {"2.5.1-rc1 trailing words", {2, 5, 1, "rc1"}},
      {"10.0.7-beta_2", {10, 0, 7, "beta_2"}},
      {"2.5.1", {}},
      {"", {}},
      {"2.5.1-", {}},
      {"v2.5.1-rc1", {}},
      {"2.5-rc1", {}},
      {"2.x.1-rc1", {}},
      {"99999999999999999999.0.0-a", {}},
  };
  // The receiver holds values that no case expects, so the second check shows that the parsed
  // version comes back as the result and the receiver is left as it was. Text that does not fit
  // gives the zero version.
  IVersion receiver{9, 9, 9, "keep"};
  for (const auto& c : cases) {
    EXPECT_EQ(receiver.UnmarshalText(c.text), c.want) << '"' << c.text << '"';
    EXPECT_EQ(receiver, (IVersion{9, 9, 9, "keep"}));
  }
}

TEST(IVersionTest, TextAndJSONForms) {
  EXPECT_EQ((IVersion{1, 2, 3, "beta"}).String(), "{1 2 3 beta}");
  EXPECT_EQ((IVersion{1, 2, 3, ""}).String(), "{1 2 3 }");

  EXPECT_EQ(base::json::encode_text(IVersion{1, 2, 3, ""}), R"({"maj":1,"min":2,"pat":3})");
  EXPECT_EQ(base::json::encode_text(IVersion{1, 2, 3, "rc"}), R"({"maj":1,"min":2,"pat":3,"rel":"rc"})");

  InstalledVersion iv;
  // Assigns the base part alone; Built and Installed keep their initial values. The next encoding
  // therefore shows that an unset Installed is left out.
  static_cast<IVersion&>(iv) = {4, 1, 5, "rc"};
  iv.Built = 1700000000;
  EXPECT_EQ(base::json::encode_text(iv), R"({"maj":4,"min":1,"pat":5,"rel":"rc","built":1700000000})");
  iv.Installed = 1700000100;
  InstalledVersion back;
  ASSERT_TRUE(base::json::decode_text(base::json::encode_text(iv), back));
  EXPECT_EQ(back, iv);

  IVersion lenient;
  // Keys match in any case, unknown ones are skipped and the missing "pat" stays 0. A number
  // written as a string fails the decode.
  ASSERT_TRUE(base::json::decode_text(R"({"MAJ":7,"Min":1,"extra":true})", lenient));
  EXPECT_EQ(lenient, (IVersion{7, 1, 0, ""}));
  EXPECT_FALSE(base::json::decode_text(R"({"maj":"7"})", lenient));
}

}  // namespace
}  // namespace launcher

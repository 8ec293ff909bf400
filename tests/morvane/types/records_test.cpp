#include <gtest/gtest.h>

#include "base/json_record.h"
#include "morvane/types/read_record.h"
#include "morvane/options.h"
#include "morvane/types/records.h"

namespace morvane::types {
namespace {

using base::json::Value;

using testing::read;

TEST(Timestamps, WireForms) {
  auto ms = read<Timestamp>("1700000000123");
  ASSERT_TRUE(ms);
  EXPECT_EQ(base::json::encode_text(*ms), "1700000000123");
  EXPECT_EQ(read<Timestamp>("-1")->UnixMilli(), -1);
  auto text = read<Timestamp>(R"("2023-11-14T22:13:20.123Z")");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->UnixMilli(), 1700000000123);
  EXPECT_EQ(read<Timestamp>(R"("2023-11-15T00:13:20.123456789+02:00")")->Nanoseconds(), 123456789);
  EXPECT_EQ(base::json::encode_text(Timestamp()), "-62135596800000");
  EXPECT_EQ(FormatRFC3339(Timestamp::FromUnix(1700000000, 0)), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339(Timestamp::FromUnix(1700000000, 120000000)), "2023-11-14T22:13:20.12Z");

  struct Bad {
    std::string text, error;
  };
  for (const auto& b : std::vector<Bad>{{"1.5", "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
                                        {"null", "morvane: invalid timestamp: <nil>"},
                                        {"true", "morvane: invalid timestamp: true"},
                                        {"{\"a\":1}", "morvane: invalid timestamp: map[a:1]"},
                                        {"\"yesterday\"", ""}}) {
    auto r = read<Timestamp>(b.text);
    ASSERT_FALSE(r) << b.text;
    if (!b.error.empty()) {
      EXPECT_EQ(r.error().text(), b.error);
    }
  }
}

// RFC 3339 text is read strictly: a date, time or offset that cannot be
// fails with the decoder's error instead of rolling over.
TEST(Timestamps, ImpossibleTextsFail) {
  struct Case {
    std::string text;
    int64_t unix_seconds;  // when error is empty
    std::string error;
  };
  const std::vector<Case> cases = {
      {"2024-02-29T00:00:00Z", 1709164800, ""},
      {"2023-12-31T23:59:59-23:59", 1704153539, ""},
      {"2000-02-29T12:00:00+00:00", 951825600, ""},
      {"2023-02-29T00:00:00Z", 0, "day out of range"},
      {"2023-02-30T00:00:00Z", 0, "day out of range"},
      {"1900-02-29T00:00:00Z", 0, "day out of range"},
      {"2023-04-31T00:00:00Z", 0, "day out of range"},
      {"2023-01-00T00:00:00Z", 0, "day out of range"},
      {"2023-00-10T00:00:00Z", 0, "month out of range"},
      {"2023-13-10T00:00:00Z", 0, "month out of range"},
      {"2023-01-10T24:00:00Z", 0, "hour out of range"},
      {"2023-01-10T23:60:00Z", 0, "minute out of range"},
      {"2023-01-10T23:59:60Z", 0, "second out of range"},
      {"2023-01-10T10:00:00+24:00", 0, "time zone offset hour out of range"},
      {"2023-01-10T10:00:00-07:60", 0, "time zone offset minute out of range"},
      {"2023-02-30T10:00:00+25:00", 0, "time zone offset hour out of range"},
  };
  for (const auto& c : cases) {
    auto r = read<Timestamp>("\"" + c.text + "\"");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(r->UnixSeconds(), c.unix_seconds) << c.text;
      continue;
    }
    ASSERT_FALSE(r) << c.text << " read as " << r->UnixSeconds();
    EXPECT_EQ(r.error().text(), "parsing time \"" + c.text + "\": " + c.error);
  }
}

TEST(SessionRecords, NullVersusMissing) {
  EXPECT_FALSE(read<SessionInfo>(R"({"id":"s","expires":null})"));
  auto missing = read<SessionInfo>(R"({"ID":"s","unknown":1})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->ID, "s");  // keys matched without regard to case
  EXPECT_TRUE(missing->Expires.IsZero());
  EXPECT_FALSE(missing->Actions.has_value());

  EXPECT_EQ(base::json::encode_text(SessionInfo{.ID = "s", .Created = Timestamp::FromUnixMilli(5),
                                                .Expires = Timestamp::FromUnixMilli(6), .Projects = std::vector<std::string>{}}),
            R"({"id":"s","userID":"","ownerID":"","ownerType":"","machineID":"","created":5,"expires":6,)"
            R"("actions":null,"singleUse":false,"refreshable":false,"mailboxID":"","projects":[]})");

  auto user = read<UserInfo>(R"({"id":"u","lastLogin":null,"publickey":null,"joined":1})");
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->LastLogin.has_value());
  EXPECT_FALSE(user->PublicKey.has_value());
  auto with_login = read<UserInfo>(R"({"lastLogin":42,"publickey":{"modulus":"c5","publicExponent":"3"}})");
  ASSERT_TRUE(with_login);
  EXPECT_EQ(with_login->LastLogin->UnixMilli(), 42);
  EXPECT_EQ(with_login->PublicKey->E, 3);
  EXPECT_FALSE(read<UserInfo>(R"({"email":5})"));  // wrong type fails the record
}

TEST(SessionRecords, Encodings) {
  struct Case {
    Value encoded;
    std::string want;
  };
  SessionChallengeResponse resp{.ID = "c", .ServerToken = "s", .ClientToken = "t", .Signature = "g", .SaltLen = 32};
  VMInfo vm{.ID = "v", .Project = std::string()};
  std::vector<Case> cases = {
      {base::json::encode(resp),
       R"({"challID":"c","serverToken":"s","clientToken":"t","signature":"g","saltLen":32,"mfaTokens":null})"},
      {base::json::encode(UserPreferences{}), "{}"},
      {base::json::encode(UserPreferences{.NotifCutoff = 0, .Theme = std::string()}), R"({"notifCutoff":0,"theme":""})"},
      {base::json::encode(FormAppendWithTokenRequest{.Token = "t", .SubmissionPubKey = "k", .Data = {1, 2}}),
       R"({"token":"t","publicKey":"k","data":"AQI="})"},
      {base::json::encode(UserChanges{.State = std::string("off")}), R"({"state":"off"})"},
      {base::json::encode(UserChanges{.FirstName = std::string()}), R"({"firstName":""})"},
      {base::json::encode(RequestSessionOpts{.Email = "a@b"}), R"({"userEmail":"a@b"})"},
      {base::json::encode(TempDeactivationRequest{.Until = 9}), R"({"until":9})"},
      {base::json::encode(vm),
       R"({"id":"v","name":"","brick":"","os":"","team":"","project":"","owner":"","ownerType":"","active":false,)"
       R"("drives":null,"authedUsers":null,"managers":null,"realmID":"","start":0,"lastPing":0,"shutDown":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::json::write(c.encoded), c.want);
}

}  // namespace
}  // namespace morvane::types

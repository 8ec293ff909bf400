// Timestamp: a point in time carried on the backend wire as Unix
// milliseconds (JSON number); RFC 3339 text is read too.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/error.h"
#include "base/json.h"

namespace morvane::types {

class Timestamp {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  Timestamp() = default;
  static Timestamp FromUnixMilli(int64_t ms);
  static Timestamp FromUnix(int64_t seconds, int64_t nanoseconds);
  static Timestamp FromTime(std::chrono::system_clock::time_point t);

  // Whole milliseconds since the Unix epoch, rounded toward negative infinity.
  int64_t UnixMilli() const { return seconds_ * 1000 + nanos_ / 1000000; }
  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanoseconds() const { return nanos_; }
  std::chrono::system_clock::time_point Time() const;
  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;

  static constexpr int64_t kZeroSeconds = -62135596800;

 private:
  int64_t seconds_ = kZeroSeconds;  // since the Unix epoch
  int32_t nanos_ = 0;               // 0..999999999
};

// Parses RFC 3339 date-time text with optional fraction and its own offset.
base::Result<Timestamp> ParseRFC3339(std::string_view text);
// RFC 3339 in UTC with the fraction when not zero (trailing zeros dropped).
std::string FormatRFC3339(const Timestamp& t);

base::json::Value json_encode(const Timestamp& t);
base::Status json_decode(const base::json::Value& v, Timestamp& out);

}  // namespace morvane::types

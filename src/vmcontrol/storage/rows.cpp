/*
 * Converts between time points and the text stored in the databases, and supplies small helpers
 * for building statements and sorting errors. FormatTime and ParseTime are a pair: a change to the
 * written form must be matched in the reader.
 */
#include "vmcontrol/storage/rows.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace vmcontrol::storage::rows {

std::string FormatTime(Time t) {
  // Rounds down, not towards zero, so the fraction is never negative: half a second before 1970
  // becomes second -1 plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:09d}+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
}

Time ParseTime(const base::sqlite::Row& row, size_t column) {
  if (row.is_null(column)) return {};
  std::string s = row.text(column);
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) < 6)
    return {};
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  Time t = std::chrono::system_clock::from_time_t(timegm(&tm));
  // The offset text after the fraction is not read; the value is taken as UTC.
  size_t i = static_cast<size_t>(consumed);
  if (i < s.size() && s[i] == '.') {
    // ".5" is padded to 500000000 ns, and digits after the ninth are dropped.
    int64_t frac = 0;
    int digits = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
      if (digits < 9) frac = frac * 10 + (s[i] - '0'), ++digits;
    while (digits < 9) frac *= 10, ++digits;
    t += std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(frac));
  }
  return t;
}

Time Now() { return std::chrono::system_clock::now(); }

// The zero time means "not set", so the exact start of 1970 cannot be kept through this call.
Time OrNow(Time t) { return t.time_since_epoch().count() == 0 ? Now() : t; }

std::string Placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

std::vector<Value> TextArgs(const std::vector<std::string>& values) {
  return std::vector<Value>(values.begin(), values.end());
}

bool IsConstraintViolation(const base::Error& err) {
  constexpr int kConstraint = 19;  // SQLITE_CONSTRAINT
  return base::sqlite::has_primary_code(err, kConstraint);
}

}  // namespace vmcontrol::storage::rows

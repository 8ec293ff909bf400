#include "morvane/types/timestamp.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

namespace morvane::types {
namespace {

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Go's %v of a decoded JSON value, for the error text.
std::string go_value_text(const base::json::Value& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_object()) {
    std::string out = "map[";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ' ';
      first = false;
      out += it.key() + ":" + go_value_text(it.value());
    }
    return out + "]";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + go_value_text(v[i]);
    return out + "]";
  }
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

Timestamp Timestamp::FromUnix(int64_t seconds, int64_t nanoseconds) {
  Timestamp t;
  t.seconds_ = seconds + floor_div(nanoseconds, 1000000000);
  t.nanos_ = static_cast<int32_t>(nanoseconds - floor_div(nanoseconds, 1000000000) * 1000000000);
  return t;
}

Timestamp Timestamp::FromUnixMilli(int64_t ms) {
  return FromUnix(floor_div(ms, 1000), (ms - floor_div(ms, 1000) * 1000) * 1000000);
}

Timestamp Timestamp::FromTime(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

std::chrono::system_clock::time_point Timestamp::Time() const {
  // Clamped to what the clock can hold; the zero time is far outside it.
  using namespace std::chrono;
  constexpr int64_t kLimit = 9000000000;  // about 285 years either way
  int64_t s = std::clamp<int64_t>(seconds_, -kLimit, kLimit);
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(s) + nanoseconds(nanos_)));
}

base::Result<Timestamp> ParseRFC3339(std::string_view text) {
  auto bad = [&] {
    return base::fail(fmt::format("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", text));
  };
  auto out_of_range = [&](std::string_view what) {
    return base::fail(fmt::format("parsing time \"{}\": {} out of range", text, what));
  };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    auto r = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return r.ec == std::errc() && r.ptr == text.data() + pos + len;
  };
  int y, mo, d, h, mi, s;
  if (text.size() < 20 || !num(0, 4, y) || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' || !num(8, 2, d) ||
      (text[10] != 'T' && text[10] != 't') || !num(11, 2, h) || text[13] != ':' || !num(14, 2, mi) ||
      text[16] != ':' || !num(17, 2, s))
    return bad();
  // In the order the fields are read; the day is checked against its month last.
  if (mo < 1 || mo > 12) return out_of_range("month");
  if (h > 23) return out_of_range("hour");
  if (mi > 59) return out_of_range("minute");
  if (s > 59) return out_of_range("second");
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t digits = pos - start;
    if (digits == 0 || digits > 9) return bad();
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < digits ? text[start + i] - '0' : 0);
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !num(pos + 4, 2, om)) return bad();
    if (oh > 23) return out_of_range("time zone offset hour");
    if (om > 59) return out_of_range("time zone offset minute");
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  using namespace std::chrono;
  if (!year_month_day(year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))).ok())
    return out_of_range("day");
  int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                 mi * 60 + s - offset;
  return Timestamp::FromUnix(secs, nanos);
}

std::string FormatRFC3339(const Timestamp& t) {
  int64_t secs = t.UnixSeconds();
  int64_t days = floor_div(secs, 86400);
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
  if (t.Nanoseconds() != 0) {
    std::string frac = fmt::format("{:09d}", t.Nanoseconds());
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

base::json::Value json_encode(const Timestamp& t) { return t.UnixMilli(); }

base::Status json_decode(const base::json::Value& v, Timestamp& out) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return base::fail(fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", v.dump()));
    out = Timestamp::FromUnixMilli(v.get<int64_t>());
    return {};
  }
  if (v.is_number_float()) return base::fail(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", v.dump()));
  if (v.is_string()) {
    TRY_ASSIGN(out, ParseRFC3339(v.get<std::string>()));
    return {};
  }
  return base::fail("morvane: invalid timestamp: " + go_value_text(v));
}

}  // namespace morvane::types

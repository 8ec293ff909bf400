#include "morvane/types/vm_records.h"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace morvane::types {

// ---- IPAddress ----

base::Result<IPAddress> IPAddress::Parse(std::string_view text) {
  IPAddress ip;
  if (text.empty()) return ip;
  std::string z(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, z.c_str(), buf) == 1) {
    ip.bytes_.assign(reinterpret_cast<char*>(buf), 4);
  } else if (inet_pton(AF_INET6, z.c_str(), buf) == 1) {
    ip.bytes_.assign(reinterpret_cast<char*>(buf), 16);
  } else {
    return base::fail("invalid IP address: " + z);
  }
  return ip;
}

std::string IPAddress::String() const {
  if (bytes_.empty()) return {};
  char out[INET6_ADDRSTRLEN];
  int family = bytes_.size() == 4 ? AF_INET : AF_INET6;
  if (!inet_ntop(family, bytes_.data(), out, sizeof out)) return {};
  return out;
}

base::json::Value json_encode(const IPAddress& ip) { return ip.String(); }

base::Status json_decode(const base::json::Value& v, IPAddress& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::fail(base::json::type_error(v, "string", "ip"));
  TRY_ASSIGN(out, IPAddress::Parse(v.get_ref<const std::string&>()));
  return {};
}

// ---- DateTime ----

base::Result<DateTime> ParseDateTime(std::string_view text) {
  TRY_ASSIGN(auto ts, ParseRFC3339(text));
  DateTime out{ts, 0};
  // ParseRFC3339 accepted the text, so it ends in "Z" or "+hh:mm".
  char last = text.back();
  if (last != 'Z' && last != 'z') {
    auto zone = text.substr(text.size() - 6);
    int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
    out.OffsetSeconds = (hours * 3600 + minutes * 60) * (zone[0] == '-' ? -1 : 1);
  }
  return out;
}

std::string FormatDateTime(const DateTime& t) {
  // The local wall time is the UTC form shifted by the offset.
  std::string text =
      FormatRFC3339(Timestamp::FromUnix(t.Time.UnixSeconds() + t.OffsetSeconds, t.Time.Nanoseconds()));
  if (t.OffsetSeconds == 0) return text;
  int32_t off = t.OffsetSeconds < 0 ? -t.OffsetSeconds : t.OffsetSeconds;
  text.pop_back();  // "Z"
  return text + fmt::format("{}{:02d}:{:02d}", t.OffsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

base::json::Value json_encode(const DateTime& t) { return FormatDateTime(t); }

base::Status json_decode(const base::json::Value& v, DateTime& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::fail("Time.UnmarshalJSON: input is not a JSON string");
  TRY_ASSIGN(out, ParseDateTime(v.get_ref<const std::string&>()));
  return {};
}

// ---- SystemInfoRequest ----

base::json::Value json_encode(const SystemInfoRequest& r) {
  base::json::Value out = base::json::Value::object();
  out["date"] = r.Date;
  for (const auto& part : {base::json::encode(r.ServiceInfo), base::json::encode(r.SystemInfo),
                           base::json::encode(r.SystemStats)})
    for (auto it = part.begin(); it != part.end(); ++it) out[it.key()] = it.value();
  return out;
}

base::Status json_decode(const base::json::Value& v, SystemInfoRequest& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::fail(base::json::type_error(v, "object", ""));
  if (const auto* date = base::json::find_ci(v, "date")) TRY(base::json::decode_field(*date, out.Date, "date"));
  TRY(base::json::decode(v, out.ServiceInfo));
  TRY(base::json::decode(v, out.SystemInfo));
  return base::json::decode(v, out.SystemStats);
}

}  // namespace morvane::types

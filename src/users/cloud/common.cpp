/*
 * Turns provider replies into the values the cloud clients work with. callJSON and openContent
 * send the requests: the first takes the whole body and tries to parse it, the second hands out a
 * stream for a 200. The readers of JSON members and dates tolerate absent or mistyped input and
 * answer with defaults or false. A ListingGuard belongs to one listing: page is called for each
 * page that arrives, then follow before the next is fetched.
 */
#include "users/cloud/common.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "agentcore/files/fileops/errors.h"
#include "base/http.h"

namespace users::cloud {

base::Result<APIReply> callJSON(OAuthHTTPClient& http, base::http::ClientRequest request) {
  TRY_ASSIGN(auto resp, http.Send(request));
  APIReply r;
  r.status = resp.status;
  r.body = std::move(resp.body);
  // A body that does not parse is no error here: json stays null and the caller goes by the
  // status.
  if (auto v = base::json::parse(r.body)) r.json = std::move(*v);
  return r;
}

ListingGuard::ListingGuard(std::string what, std::string cursorName, ListingLimits limits)
    : what_(std::move(what)), cursorName_(std::move(cursorName)), limits_(limits) {}

base::Status ListingGuard::page(size_t entries) {
  ++pages_;
  entries_ += entries;
  // Exactly the limit is allowed: with 250000, that many entries pass and one more fails.
  if (entries_ > limits_.entries) return base::fail(fmt::format("{} runs past {} entries", what_, limits_.entries));
  return {};
}

base::Status ListingGuard::follow(std::string_view cursor) {
  // Asked before the next fetch: with a limit of 5000, page 5000 may be the last but none may
  // follow it.
  if (pages_ >= limits_.pages) return base::fail(fmt::format("{} runs past {} pages", what_, limits_.pages));
  // insert tells in second whether the hash is new; an empty cursor is left out, as paging by
  // offset passes it each time.
  if (!cursor.empty() && !seen_.insert(std::hash<std::string_view>{}(cursor)).second)
    return base::fail(fmt::format("{} repeats its {}", what_, cursorName_));
  return {};
}

std::string queryString(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += base::http::query_escape(k) + "=" + base::http::query_escape(v);
  }
  return out;
}

base::Error notFound() { return agentcore::files::fileops::ErrPathDNE(); }

base::Error wrapNotFound(base::Error providerError) {
  const base::Error& dne = agentcore::files::fileops::ErrPathDNE();
  std::string text = dne.text() + ": " + providerError.text();
  // The provider's error stays the cause; the code says what happened.
  return base::Error::wrapped_as(std::move(text), std::move(providerError)).with_code(dne.code());
}

File fileRecord(std::string id, std::string name, bool directory, int64_t size,
                std::chrono::system_clock::time_point modTime) {
  File f;
  f.ID = std::move(id);
  f.Name = std::move(name);
  f.Type = directory ? agentcore::files::kTypeDirectory : agentcore::files::kTypeFile;
  f.Size = size;
  f.Perm = 0600;
  f.ModTime = modTime;
  f.Hidden = false;
  return f;
}

bool parseRFC3339(const std::string& text, std::chrono::system_clock::time_point* out) {
  int y, mo, d, h, mi, s;
  int used = 0;
  // %n gives the number of characters read; 19 makes sure the fields had their full width, since
  // %2d would also take a single digit.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 || used != 19)
    return false;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      // Digits past the ninth are read but dropped. For ".25", nanos is 25 after two digits, and
      // the loop below multiplies it by ten seven times to 250000000.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return false;
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return false;
    // East of UTC is positive and is subtracted below: "+02:00" gives 7200, "-05:30" gives -19800.
    offset = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != text.size()) return false;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  time_t secs = timegm(&tm) - offset;
  *out = std::chrono::system_clock::time_point(std::chrono::seconds(secs)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
  return true;
}

std::string jsonText(const base::json::Value& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t jsonInt(const base::json::Value& v, const char* key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return 0;
  if (!it->is_number_float()) return it->get<int64_t>();
  // Box sends sizes as floating-point numbers: whole bytes are kept, and a
  // number past the 64-bit range is held at its end.
  double d = it->get<double>();
  if (std::isnan(d)) return 0;
  // Casting a double outside the int64_t range is undefined, so both ends are caught first. 2^63
  // is one past the maximum, hence >=; -2^63 fits exactly, hence <.
  if (d >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (d < -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

base::Result<ContentReply> openContent(std::shared_ptr<base::http::Client> http, base::http::ClientRequest request,
                                       const TransportSettings& settings) {
  TRY_ASSIGN(auto head, OpenStream(std::move(http), std::move(request), settings.streamBuffer));
  ContentReply r;
  r.status = head.status;
  r.headers = std::move(head.headers);
  if (r.status == 200) {
    r.stream = std::move(head.stream);
  } else {
    r.errorBody = head.stream->Drain(4096);
  }
  return r;
}

}  // namespace users::cloud

#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace base::json {
namespace {

void write_escaped(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte: validate, then copy or escape.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void write_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // Go refuses these; nothing the system writes holds them
    return;
  }
  double a = std::fabs(d);
  char buf[64];
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7", as Go writes exponents.
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    out += s;
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

void write_value(std::string& out, const Value& v, const WriteOptions& opts) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Value::value_t::number_float: write_float(out, v.get<double>()); break;
    case Value::value_t::string: write_escaped(out, v.get_ref<const std::string&>(), opts.escape_html); break;
    case Value::value_t::binary: out += "null"; break;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_value(out, e, opts);
      }
      out += ']';
      break;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_escaped(out, it.key(), opts.escape_html);
        out += ':';
        write_value(out, it.value(), opts);
      }
      out += '}';
      break;
    }
  }
}

constexpr size_t kMaxDepth = 512;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error end_of_input() { return Error("unexpected end of JSON input", std::string(kEndOfInputCode)); }

// A Go-like message for a syntax error at byte offset pos of text.
Error syntax_error(std::string_view text, size_t pos) {
  if (pos >= text.size()) return end_of_input();
  char c = text[pos];
  std::string shown = (c == '\'' ) ? "'\\''" : fmt::format("'{}'", c);
  if (static_cast<unsigned char>(c) < 0x20) shown = fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
  return Error(fmt::format("invalid character {} looking for beginning of value", shown));
}

// Offset of the bracket that opens a value nested deeper than kMaxDepth,
// or npos. Everything that walks a value recurses, so depth is bounded at
// the door.
size_t too_deep_at(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (in_string) {
      if (ch == '\\') ++i;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '{' || ch == '[') {
      if (++depth > kMaxDepth) return i;
    } else if ((ch == '}' || ch == ']') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

// Numbers are held as binary values with this subtype, which JSON text
// never yields otherwise.
constexpr std::uint64_t kNumberTextSubtype = 0x4e;

// Builds the value as nlohmann's reader does, each number kept as its text.
// An integer comes without its text and is written back in its one JSON
// form ("-0" reads as "0").
class NumberTextBuilder {
 public:
  explicit NumberTextBuilder(Value& out) : dom_(out, true) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Value::number_integer_t v) { return text(std::to_string(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return text(std::to_string(v)); }
  bool number_float(Value::number_float_t, const Value::string_t& s) { return text(s); }
  bool string(Value::string_t& v) { return dom_.string(v); }
  bool binary(Value::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(Value::string_t& k) { return dom_.key(k); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }

 private:
  bool text(const std::string& s) {
    Value::binary_t b(std::vector<std::uint8_t>(s.begin(), s.end()), kNumberTextSubtype);
    return dom_.binary(b);
  }
  nlohmann::detail::json_sax_dom_parser<Value> dom_;
};

Result<Value> parse_checked(std::string_view text, bool number_text);

Result<Value> parse_exact(std::string_view text, bool number_text = false) {
  size_t deep = too_deep_at(text);
  if (deep == std::string_view::npos) return parse_checked(text, number_text);
  // A syntax error before the deep bracket is the first error, as a
  // scanner reading from the start reports it.
  auto prefix = parse_checked(text.substr(0, deep), number_text);
  if (!prefix && !prefix.error().has_code(kEndOfInputCode)) return prefix;
  return fail(fmt::format("invalid character '{}' exceeded max depth", text[deep]));
}

Result<Value> parse_checked(std::string_view text, bool number_text) {
  try {
    if (!number_text) return Value::parse(text.begin(), text.end());
    Value out;
    NumberTextBuilder builder(out);
    Value::sax_parse(text.begin(), text.end(), &builder);
    return out;
  } catch (const nlohmann::json::out_of_range& e) {
    // A number past the range of a double ("1e400"): valid JSON that no
    // value can hold, answered as the decoder does.
    std::string_view what = e.what();
    auto open = what.find('\'');
    auto close = what.rfind('\'');
    std::string number = open < close ? std::string(what.substr(open + 1, close - open - 1)) : std::string();
    return fail("json: cannot unmarshal number " + number + " into value of type float64");
  } catch (const nlohmann::json::parse_error& e) {
    size_t pos = e.byte > 0 ? e.byte - 1 : 0;
    // nlohmann reports the byte after the offending token; step back over it.
    while (pos > 0 && pos >= text.size()) --pos;
    size_t at = pos;
    // Prefer the first non-space character at or after the reported place.
    while (at < text.size() && is_space(text[at])) ++at;
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail(end_of_input());
    bool truncated = e.byte >= text.size() + 1 || std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos;
    if (truncated) return fail(end_of_input());
    return std::unexpected(syntax_error(text, at));
  }
}

// Length of the first JSON value at the start of text (after white space),
// or npos when it does not end inside text.
size_t first_value_end(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i >= text.size()) return std::string_view::npos;
  char c = text[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      char ch = text[i];
      if (in_string) {
        if (ch == '\\') ++i;
        else if (ch == '"') in_string = false;
        continue;
      }
      if (ch == '"') in_string = true;
      else if (ch == '{' || ch == '[') ++depth;
      else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') ++i;
      else if (text[i] == '"') return i + 1;
    }
    return std::string_view::npos;
  }
  // A literal or number runs to the next delimiter.
  while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
         text[i] != '{' && text[i] != '[' && text[i] != '"')
    ++i;
  return i;
}

}  // namespace

std::string write(const Value& v, WriteOptions opts) {
  std::string out;
  write_value(out, v, opts);
  return out;
}

void write_to(std::string& out, const Value& v, WriteOptions opts) { write_value(out, v, opts); }

std::string write_string(std::string_view s, WriteOptions opts) {
  std::string out;
  write_escaped(out, s, opts.escape_html);
  return out;
}

Result<Value> parse(std::string_view text) { return parse_exact(text); }

namespace {

Result<Value> parse_first_value(std::string_view text, bool number_text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail(eof_error());
  size_t end = first_value_end(text);
  if (end == std::string_view::npos) {
    auto r = parse_exact(text, number_text);
    if (!r) return r;
    return fail("unexpected EOF");
  }
  return parse_exact(text.substr(0, end), number_text);
}

}  // namespace

Result<Value> parse_first(std::string_view text) { return parse_first_value(text, false); }

Result<Value> parse_first_number_text(std::string_view text) { return parse_first_value(text, true); }

std::optional<std::string> number_text(const Value& v) {
  if (!v.is_binary() || !v.get_binary().has_subtype() || v.get_binary().subtype() != kNumberTextSubtype)
    return std::nullopt;
  const auto& bytes = v.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

const Value* find_ci(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  if (it != v.end()) return &*it;
  for (auto i = v.begin(); i != v.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t n = 0; n < k.size() && same; ++n)
      same = std::tolower(static_cast<unsigned char>(k[n])) == std::tolower(static_cast<unsigned char>(key[n]));
    if (same) return &i.value();
  }
  return nullptr;
}

Value sorted(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(sorted(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Value out = Value::object();
  for (const auto& k : keys) out[k] = sorted(v.at(k));
  return out;
}

std::string kind_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "value";
  }
}

}  // namespace base::json

#include "base/json_record.h"

namespace base::json {

std::string format_time(Time t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<nanoseconds>(t - day)};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (auto ns = clock.subseconds().count(); ns != 0) {
    std::string fraction = fmt::format("{:09d}", ns);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  return out + "Z";
}

Result<Time> parse_time(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] {
    return fail(fmt::format("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse", write_string(text)));
  };
  // n decimal digits at pos, nothing else.
  auto number = [&](size_t pos, size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!number(0, 4, y) || text.size() < 20 || text[4] != '-' || !number(5, 2, mo) || text[7] != '-' ||
      !number(8, 2, d) || (text[10] != 'T' && text[10] != 't') || !number(11, 2, h) || text[13] != ':' ||
      !number(14, 2, mi) || text[16] != ':' || !number(17, 2, s))
    return bad();
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (text[pos] == '.') {
    const size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start || pos - start > 9) return bad();
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (start + i < pos ? text[start + i] - '0' : 0);
  }
  int offset = 0;  // seconds east of UTC
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!number(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !number(pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  const int64_t secs = (sys_days(date).time_since_epoch().count() * int64_t{86400}) + h * 3600 + mi * 60 + s - offset;
  // What the clock holds: about 292 years either side of 1970.
  constexpr int64_t kLimit = std::numeric_limits<Time::rep>::max() / Time::period::den - 1;
  if (secs > kLimit || secs < -kLimit) return fail(fmt::format("parsing time {}: year out of range", write_string(text)));
  return Time(duration_cast<Time::duration>(seconds(secs) + nanoseconds(nanos)));
}

Error type_error(const Value& got, std::string_view want, std::string_view field) {
  std::string text = "json: cannot unmarshal " + kind_name(got) + " into ";
  if (!field.empty()) {
    text += "field ";
    text += field;
    text += " of ";
  } else {
    text += "value of ";
  }
  text += "type ";
  text += want;
  return Error(std::move(text));
}

}  // namespace base::json

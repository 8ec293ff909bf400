/*
 * Reads, compares, prints and JSON-encodes application versions. Parsing runs a small forward-only
 * scanner over the text and gives up with the zero version at the first part that does not fit.
 * Comparison goes from the major number down to the release tag and stops at the first difference.
 * The installed form reuses the JSON of the plain version and adds its two times to the same
 * object.
 */
#include "launcher/catalogue/version.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace launcher::catalogue {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

// Reads the text the way a "%d.%d.%d-%s" scan does: blanks before each
// number and before the tag are skipped (a line break is not), numbers may
// carry a sign, the tag runs to the first white space.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool skip_blanks() {
    while (i_ < s_.size() && is_space(s_[i_])) {
      // Stopping on the line break makes the number or word that called this fail, so a version
      // cannot continue on the next line.
      if (s_[i_] == '\n') return false;
      ++i_;
    }
    return true;
  }
  std::optional<int64_t> number() {
    if (!skip_blanks()) return std::nullopt;
    size_t start = i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    // A sign without digits is no number.
    if (i_ == digits) return std::nullopt;
    std::string_view text = s_.substr(start, i_ - start);
    // from_chars accepts a leading minus but not a plus, so "+12" is handed over as "12".
    if (text.front() == '+') text.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A number outside the int64_t range ends here as a failed parse; it is not clamped.
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
  }
  bool literal(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  std::optional<std::string> word() {
    if (!skip_blanks()) return std::nullopt;
    size_t start = i_;
    while (i_ < s_.size() && !is_space(s_[i_])) ++i_;
    if (i_ == start) return std::nullopt;
    return std::string(s_.substr(start, i_ - start));
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Callers pass only values that differ, since equal ones would give 1. Comparing instead of
// subtracting avoids overflow at the ends of the range.
int64_t sign_of_difference(int64_t a, int64_t b) { return a < b ? -1 : 1; }

}  // namespace

int64_t IVersion::Compare(const IVersion& other) const {
  if (Major != other.Major) return sign_of_difference(Major, other.Major);
  if (Minor != other.Minor) return sign_of_difference(Minor, other.Minor);
  if (Patch != other.Patch) return sign_of_difference(Patch, other.Patch);
  // Tags count only once the three numbers are equal: 2.0.0-beta against 1.9.9 has already
  // returned 1 above.
  if (!Release.empty()) return -1;
  if (!other.Release.empty()) return 1;
  return 0;
}

IVersion IVersion::UnmarshalText(std::string_view text) const {
  Scanner s(text);
  IVersion v;
  auto major = s.number();
  // Blanks are skipped before a number but not before a separator, so "1. 2.3-rc" is read while "1
  // .2.3-rc" gives the zero version.
  if (!major || !s.literal('.')) return {};
  auto minor = s.number();
  if (!minor || !s.literal('.')) return {};
  auto patch = s.number();
  if (!patch || !s.literal('-')) return {};
  auto tag = s.word();
  if (!tag) return {};
  v.Major = *major;
  v.Minor = *minor;
  v.Patch = *patch;
  v.Release = std::move(*tag);
  return v;
}

std::string IVersion::String() const { return fmt::format("{{{} {} {} {}}}", Major, Minor, Patch, Release); }

base::json::Value json_encode(const InstalledVersion& v) {
  // The cast encodes the version fields alone, giving the object that the two times are then added
  // to.
  base::json::Value out = base::json::encode(static_cast<const IVersion&>(v));
  if (v.Built != 0) out["built"] = v.Built;
  if (v.Installed != 0) out["installed"] = v.Installed;
  return out;
}

base::Status json_decode(const base::json::Value& j, InstalledVersion& out) {
  TRY(base::json::decode(j, static_cast<IVersion&>(out)));
  // A missing key leaves the field as the caller passed it, so decoding into a used record keeps
  // its old time.
  if (const auto* b = base::json::find_ci(j, "built")) TRY(base::json::decode_field(*b, out.Built, "built"));
  if (const auto* i = base::json::find_ci(j, "installed"))
    TRY(base::json::decode_field(*i, out.Installed, "installed"));
  return {};
}

}  // namespace launcher::catalogue

/*
 * Matches a name against a glob pattern, rune by rune. MatchPattern first checks the whole pattern
 * through ValidatePattern, so a syntax error is reported even when the name would have failed to
 * match earlier. match then walks both strings and, on a mismatch, goes back to the last star.
 * klass serves both passes: with a rune to test it, without one just to find where the class ends.
 */
#include "vmcontrol/fs/name_pattern.h"

#include <cstdint>
#include <optional>

namespace vmcontrol::fs {
namespace {

base::Error badPattern() { return base::Error("syntax error in pattern"); }

// The rune at s[i] (a lone invalid byte counts as itself) and its length.
std::pair<uint32_t, size_t> rune(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: C3 A9 gives n = 2 and the value (3 << 6) |
  // 0x29 = 0xE9.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  uint32_t v = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {v, n};
}

// Parses the class at p[i] (just after "["); gives where it ends, and
// whether r is in it when r is given.
base::Result<size_t> klass(std::string_view p, size_t i, std::optional<uint32_t> r, bool& hit) {
  bool negate = i < p.size() && (p[i] == '^' || p[i] == '!');
  if (negate) ++i;
  bool in = false;
  size_t items = 0;
  while (true) {
    if (i >= p.size()) return base::fail(badPattern());
    // A "]" in first place is a member, so "[]a]" holds "]" and "a", while "[]" stays unclosed and
    // fails.
    if (p[i] == ']' && items > 0) {
      ++i;
      break;
    }
    auto [lo, n] = rune(p, i);
    i += n;
    uint32_t hi = lo;
    // A "-" right before "]" is a plain member, not a range.
    if (i < p.size() && p[i] == '-' && i + 1 < p.size() && p[i + 1] != ']') {
      auto [h, m] = rune(p, i + 1);
      if (h < lo) return base::fail(badPattern());
      hi = h;
      i += 1 + m;
    }
    if (r && *r >= lo && *r <= hi) in = true;
    ++items;
  }
  hit = in != negate;
  return i;
}

base::Result<bool> match(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0;
  // Where the last "*" was, to retry it one rune further.
  std::optional<size_t> starP, starS;
  while (si < s.size() || pi < p.size()) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        starP = ++pi;
        starS = si;
        continue;
      }
      if (si < s.size()) {
        auto [r, n] = rune(s, si);
        if (c == '?') {
          pi += 1;
          si += n;
          continue;
        }
        if (c == '[') {
          bool hit = false;
          TRY_ASSIGN(size_t end, klass(p, pi + 1, r, hit));
          if (hit) {
            pi = end;
            si += n;
            continue;
          }
        } else {
          auto [pr, pn] = rune(p, pi);
          if (pr == r) {
            pi += pn;
            si += n;
            continue;
          }
        }
      }
    }
    // Going back to the last star is enough: "*ab" on "aab" fails at the second "a", restarts
    // behind the star with si = 1 and matches.
    if (starP && *starS < s.size()) {
      pi = *starP;
      starS = *starS + rune(s, *starS).second;
      si = *starS;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

base::Status ValidatePattern(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '[') {
      bool hit = false;
      TRY_ASSIGN(i, klass(p, i + 1, std::nullopt, hit));
      continue;
    }
    if (p[i] == ']') return base::fail(badPattern());
    // Single bytes will do here, as UTF-8 never uses "[" or "]" inside a longer rune.
    ++i;
  }
  return {};
}

base::Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  TRY(ValidatePattern(pattern));
  return match(pattern, name);
}

bool HasPatternMeta(std::string_view segment) { return segment.find_first_of("*?[") != std::string_view::npos; }

}  // namespace vmcontrol::fs

// Text helpers that reproduce the formatting verbs the system prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace base {

// Go's %q: a double-quoted literal with backslash escapes; printable
// Unicode stays as it is, invalid UTF-8 bytes become \x escapes.
std::string quote(std::string_view s);

// True when s is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool valid_utf8(std::string_view s);
// s with every byte that starts no well-formed UTF-8 sequence replaced by
// U+FFFD, as strict decoders read it with replacement.
std::string to_valid_utf8(std::string_view s);

// Go's %v of a duration in whole seconds or milliseconds ("1s", "250ms", "1m30s").
std::string duration_text(int64_t milliseconds);

bool iequals(std::string_view a, std::string_view b);
std::string to_lower(std::string_view s);
bool starts_with_ci(std::string_view s, std::string_view prefix);
std::vector<std::string> split(std::string_view s, char sep);
std::string_view trim(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Text safe inside HTML: & < > " ' become character references.
std::string html_escape(std::string_view s);

// A body as an error text may quote it: its first limit bytes (never
// ending inside a UTF-8 sequence), with the value of every member whose
// name speaks of a secret ("password", "secret", "token", "key" and the
// like, in any case) written as "[redacted]". Works on any text, so a body
// that is not valid JSON, or is cut short, still loses its secrets.
std::string redacted_body_excerpt(std::string_view body, size_t limit = 256);

// Constant-time comparison over the whole length; an empty value never matches.
bool secure_equals(std::string_view a, std::string_view b);

}  // namespace base

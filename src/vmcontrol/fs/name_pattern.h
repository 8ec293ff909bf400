// File-name patterns within one path segment: "*" any run of characters
// (a leading "." included), "?" one character, "[...]" a class with
// ranges and "^" or "!" for negation. Characters are UTF-8 runes.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vmcontrol::fs {

// "syntax error in pattern" for an unclosed or empty class or a bad range.
base::Status ValidatePattern(std::string_view pattern);
base::Result<bool> MatchPattern(std::string_view pattern, std::string_view name);
bool HasPatternMeta(std::string_view segment);

}  // namespace vmcontrol::fs

/*
 * Quotes one argument in a single pass by counting backslashes until the next character shows
 * whether they need doubling.
 */
#include "platform/system/windows_quoting.h"

namespace platform::system {

std::string QuoteWindowsArgument(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool enclose = arg.find_first_of(" \t") != std::string_view::npos;
  if (!enclose && arg.find('"') == std::string_view::npos) return std::string(arg);
  std::string out;
  if (enclose) out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      // Doubles the pending backslashes and adds one for the quote itself: one backslash before a
      // quote becomes three.
      out.append(slashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(slashes, '\\');
      out += c;
    }
    slashes = 0;
  }
  if (enclose) {
    // These stand before the closing quote, so "C:\my dir\" ends in two backslashes.
    out.append(slashes * 2, '\\');
    out += '"';
  } else {
    out.append(slashes, '\\');
  }
  return out;
}

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out = QuoteWindowsArgument(program);
  for (const auto& a : args) {
    out += ' ';
    out += QuoteWindowsArgument(a);
  }
  return out;
}

}  // namespace platform::system

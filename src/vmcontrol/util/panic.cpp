#include "vmcontrol/util/panic.h"

#include <cctype>
#include <cstdlib>
#include <exception>

#include <execinfo.h>

#include "agentcore/logger/logger.h"

namespace vmcontrol::util {

std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // skip this function
    out += "\n\t";
    out += symbols ? symbols[i] : "?";
  }
  std::free(symbols);
  return out;
}

std::string StackWithoutAddresses(std::string_view stack) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  std::string out;
  size_t n = stack.size();
  for (size_t i = 0; i < n;) {
    bool address = stack.compare(i, 2, "0x") == 0 && i + 2 < n && hex(stack[i + 2]) && (i == 0 || !word(stack[i - 1]));
    if (!address) {
      out += stack[i++];
      continue;
    }
    size_t end = i + 2;
    while (end < n && hex(stack[end])) ++end;
    // What framed the number goes with it: "+" before it, or " [" and "]".
    if (!out.empty() && out.back() == '+') {
      out.pop_back();
    } else if (!out.empty() && out.back() == '[' && end < n && stack[end] == ']') {
      out.pop_back();
      if (!out.empty() && out.back() == ' ') out.pop_back();
      ++end;
    }
    if (!out.empty() && out.back() == '(' && end < n && stack[end] == ')') {
      out.pop_back();
      ++end;
    }
    i = end;
  }
  return out;
}

bool RecoverOnPanic(std::string_view what, const std::function<void()>& work,
                    const std::function<void(const std::string&, const std::string&)>& handler) {
  std::string reason;
  try {
    work();
    return true;
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown exception";
  }
  // The stack of the guard's thread, taken where the fault was caught.
  std::string stack = StackText();
  agentcore::logger::GetLogger().Error("Panic while {}.\nReason: {}.\nStacktrace:{}", what, reason, stack);
  if (handler) handler(reason, stack);
  return false;
}

}  // namespace vmcontrol::util

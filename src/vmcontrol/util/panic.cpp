#include "vmcontrol/util/panic.h"

#include <cstdlib>
#include <exception>

#include <execinfo.h>

#include "vmcontrol/logger/logger.h"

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
  logger::GetLogger().Error("Panic while {}.\nReason: {}.\nStacktrace:{}", what, reason, stack);
  if (handler) handler(reason, stack);
  return false;
}

}  // namespace vmcontrol::util

#include "fileops/progress_throttle.h"

namespace fileops {

progressThrottle::progressThrottle(std::chrono::steady_clock::duration interval, SteadyClock clock)
    : interval_(interval), clock_(clock ? std::move(clock) : SteadyClock(std::chrono::steady_clock::now)) {}

bool progressThrottle::allow(bool force) { return allow(clock_(), force); }

bool progressThrottle::allow(std::chrono::steady_clock::time_point now, bool force) {
  if (!force && last_ && now - *last_ < interval_) {
    pending_ = true;
    return false;
  }
  last_ = now;
  pending_ = false;
  return true;
}

bool progressThrottle::flush() {
  bool was = pending_;
  pending_ = false;
  return was;
}

progressThrottle newProgressThrottle(std::chrono::steady_clock::duration interval, SteadyClock clock) {
  return progressThrottle(interval, std::move(clock));
}

}  // namespace fileops

// The limit on per-file progress messages: at most one per interval,
// error messages at once, the last held-back values once more at the end.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace fileops {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Every throttle of the file transfers uses this interval.
inline constexpr std::chrono::milliseconds kProgressInterval{250};

// Not thread-safe: one per file, used by that file's progress task.
class progressThrottle {
 public:
  progressThrottle(std::chrono::steady_clock::duration interval, SteadyClock clock);

  // Whether a message may go now. A forced one always goes and restarts the
  // interval; a refused one is remembered as pending.
  bool allow(bool force);
  bool allow(std::chrono::steady_clock::time_point now, bool force);
  // Whether a message was held back since the last one let through; clears it.
  bool flush();

 private:
  std::chrono::steady_clock::duration interval_;
  SteadyClock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  bool pending_ = false;
};

// clock defaults to the steady clock.
progressThrottle newProgressThrottle(std::chrono::steady_clock::duration interval, SteadyClock clock = {});

}  // namespace fileops

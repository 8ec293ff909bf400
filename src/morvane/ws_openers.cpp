// The backend's WebSocket openers: one dial, or dials repeated until a
// deadline with a plain pause between them.
#include <algorithm>
#include <limits>
#include <thread>

#include "morvane/client.h"

namespace morvane {
namespace {

using Clock = std::chrono::steady_clock;

// Dials path until it opens or the deadline passes. The deadline is tested
// only before an attempt, and the pause does not end early on cancellation:
// a cancelled ctx makes each further dial fail at once until the deadline.
base::Result<WebSocketConn> dialUntil(clientImpl& c, const base::Context& ctx, const std::string& path,
                                      Clock::time_point deadline, std::chrono::nanoseconds pause,
                                      std::string_view timeoutMessage) {
  std::optional<base::Error> last;
  for (;;) {
    if (Clock::now() > deadline) {
      base::Error timeout{std::string(timeoutMessage)};
      if (!last) return base::fail(std::move(timeout));
      // The last dial's error survives only in the text.
      return base::fail(base::Error::wrap("connection error: " + last->text(), std::move(timeout)));
    }
    auto ws = c.dialWS(ctx, path, nullptr);
    if (ws) return ws;
    last = std::move(ws.error());
    std::this_thread::sleep_for(pause);
  }
}

// now + minutes x unit, with minutes clamped far beyond any real deadline
// so that the sum cannot overflow.
Clock::time_point deadlineAfter(int64_t minutes, std::chrono::nanoseconds unit) {
  using Rep = std::chrono::nanoseconds::rep;
  Rep per = std::max<Rep>(unit.count(), 1);
  Rep bound = std::numeric_limits<Rep>::max() / per / 4;
  return Clock::now() + std::chrono::nanoseconds(std::clamp<Rep>(minutes, -bound, bound) * per);
}

}  // namespace

base::Result<WebSocketConn> clientImpl::NewConnToVMCContext(const base::Context& ctx, std::string_view vmID,
                                                            int64_t minutes) {
  auto deadline = deadlineAfter(minutes, wsTimings_.Minute);
  return dialUntil(*this, ctx, formatPath("/vm/ws/%s", {vmID}), deadline, wsTimings_.VMPause,
                   "VM connection timeout");
}

base::Result<WebSocketConn> clientImpl::NewVMCInternalContext(const base::Context& ctx, std::string_view id) {
  RequestOpts noRenewal{.NoSKA = true};
  return dialWS(ctx, formatPath("/vm/internal/ws/%s", {id}), &noRenewal);
}

base::Result<WebSocketConn> clientImpl::NewConnToVMUpdatesContext(const base::Context& ctx) {
  return dialUntil(*this, ctx, "/updates/ws/vm", Clock::now() + wsTimings_.UpdatesLimit, wsTimings_.UpdatesPause,
                   "VM updates connection timeout");
}

base::Result<WebSocketConn> clientImpl::NewConnToHostUpdatesContext(const base::Context& ctx,
                                                                    std::string_view hostID) {
  return dialUntil(*this, ctx, formatPath("/updates/ws/host/%s", {hostID}),
                   Clock::now() + wsTimings_.UpdatesLimit, wsTimings_.UpdatesPause,
                   "host updates connection timeout");
}

}  // namespace morvane

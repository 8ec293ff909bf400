// The multi-factor sign-in hand-off: GET /zorurud/mfa waits for the reply
// that POST /zorurud/mfa delivers. One sign-in is pending at a time.
//
// Thread-safe: every operation holds mu throughout.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/tasks.h"

namespace platform::window {
class WindowContext;
}

namespace launcher {
class MorvaneZorurud;
}
namespace launcher::api {

struct mfaAttempt {
  base::Channel<std::string> reply{1};
  base::Channel<int> superseded{0};  // closed when a newer sign-in replaces this one
  // Nudged by every event the waiting request watches for.
  std::shared_ptr<base::Channel<int>> wake = std::make_shared<base::Channel<int>>(8);
};

class mfaHandoff {
 public:
  // A new attempt, now current; fires the older one's superseded signal.
  std::shared_ptr<mfaAttempt> begin();
  // True when a pending attempt took the reply (it is no longer pending).
  bool deliver(std::string reply);
  // Forgets the attempt if it is still current.
  void end(const std::shared_ptr<mfaAttempt>& attempt);

 private:
  base::Mutex mu;
  std::shared_ptr<mfaAttempt> current GUARDED_BY(mu);
};

// What opening the sign-in window gives: a signal closed when the window
// process ends (or none), and the action that closes the window.
struct MfaWindow {
  std::shared_ptr<base::Channel<int>> exited;  // null: never fires
  std::function<void()> close;
};
using OpenMFAWindowFunc = std::function<base::Result<MfaWindow>(MorvaneZorurud& z, const std::string& address)>;

// The program's opener: this executable in sign-in mode, beside the window
// ctx shows (if any); tasks waits for the process to end.
base::Result<MfaWindow> startMFAWindowProcess(std::shared_ptr<platform::window::WindowContext> ctx,
                                              base::TaskGroup& tasks, const std::string& address);

}  // namespace launcher::api

#include "base/tasks.h"

namespace base {

void TaskGroup::spawn(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
    auto it = running_.emplace(running_.end());
    // The task's end takes mu_, so it cannot move its handle before the
    // handle is stored here.
    try {
      *it = std::thread([this, it, fn = std::move(fn)] {
        fn();
        std::lock_guard l(mu_);
        finished_.push_back(std::move(*it));
        running_.erase(it);
        cv_.notify_all();
      });
    } catch (...) {
      // No thread: the empty entry would keep join_all waiting.
      running_.erase(it);
      finished_.swap(done);
      throw;
    }
  }
  for (auto& t : done) t.join();
}

void TaskGroup::join_all() {
  for (;;) {
    std::vector<std::thread> done;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !finished_.empty() || running_.empty(); });
      done.swap(finished_);
      if (done.empty() && running_.empty()) return;
    }
    for (auto& t : done) t.join();
  }
}

}  // namespace base

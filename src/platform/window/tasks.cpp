#include "platform/window/tasks.h"

namespace platform::window {

void TaskGroup::reap(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done;
  for (uint64_t id : finished_) {
    auto it = running_.find(id);
    if (it == running_.end()) continue;
    done.push_back(std::move(it->second));
    running_.erase(it);
  }
  finished_.clear();
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void TaskGroup::spawn(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  reap(lock);
  uint64_t id = ++next_;
  // The thread cannot finish before it is registered: it takes mu_ to report.
  running_[id] = std::thread([this, id, fn = std::move(fn)] {
    fn();
    std::lock_guard l(mu_);
    finished_.push_back(id);
    cv_.notify_all();
  });
}

void TaskGroup::join_all() {
  std::unique_lock lock(mu_);
  for (;;) {
    reap(lock);
    if (running_.empty()) return;
    cv_.wait(lock, [this] { return !finished_.empty(); });
  }
}

}  // namespace platform::window

#include "ravelline/tasks.h"

namespace ravelline {

void Tasks::reap_locked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

void Tasks::Go(std::function<void()> fn) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    reap_locked(finished);
    auto& task = tasks_.emplace_back();
    auto* self = &task;
    task.thread = std::thread([this, self, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      self->done = true;
    });
  }
  for (auto& t : finished) t.thread.join();
}

void Tasks::Wait() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& t : all) t.thread.join();
  }
}

}  // namespace ravelline

#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  std::string key;
  std::any value;
  bool has_deadline = false;
  Clock::time_point deadline;

  std::mutex mu;
  std::condition_variable cv;
  bool is_done = false;
  bool expired = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t parent_registration = 0;

  void finish(bool by_deadline) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      if (is_done) return;
      is_done = true;
      expired = by_deadline;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }
};

namespace {

// One thread serves every deadline; it sleeps until the earliest one.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: threads may outlive exit
    return *timer;
  }
  void add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    queue_.emplace(when, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto weak = it->second;
      queue_.erase(it);
      lock.unlock();
      if (auto s = weak.lock()) s->finish(true);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
  bool started_ = false;
};

std::shared_ptr<Context::State> child_of(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  if (parent) {
    std::weak_ptr<Context::State> weak = s;
    // Register on the parent; when the parent is already done, finish now.
    uint64_t id = 0;
    bool done_now = false;
    {
      std::lock_guard lock(parent->mu);
      if (parent->is_done) {
        done_now = true;
      } else {
        id = parent->next_id++;
        parent->callbacks[id] = [weak] {
          if (auto c = weak.lock()) {
            bool by_deadline = false;
            if (c->parent) {
              std::lock_guard l(c->parent->mu);
              by_deadline = c->parent->expired;
            }
            c->finish(by_deadline);
          }
        };
      }
    }
    s->parent_registration = id;
    if (done_now) {
      bool by_deadline;
      {
        std::lock_guard l(parent->mu);
        by_deadline = parent->expired;
      }
      s->finish(by_deadline);
    }
  }
  return s;
}

}  // namespace

Context Context::background() {
  static auto root = std::make_shared<State>();
  return Context(root);
}

Context Context::with_cancel(const Context& parent) { return Context(child_of(parent.state_)); }

Context Context::with_deadline(const Context& parent, Clock::time_point deadline) {
  auto s = child_of(parent.state_);
  Clock::time_point parent_deadline;
  if (parent.deadline(&parent_deadline) && parent_deadline < deadline) deadline = parent_deadline;
  s->has_deadline = true;
  s->deadline = deadline;
  if (Clock::now() >= deadline) {
    s->finish(true);
  } else {
    DeadlineTimer::instance().add(deadline, s);
  }
  return Context(s);
}

Context Context::with_value(const Context& parent, std::string key, std::any value) {
  auto s = child_of(parent.state_);
  s->key = std::move(key);
  s->value = std::move(value);
  return Context(s);
}

void Context::cancel() const {
  if (state_->parent) {
    // Unhook from the parent so long-lived parents do not collect callbacks.
    std::lock_guard lock(state_->parent->mu);
    state_->parent->callbacks.erase(state_->parent_registration);
  }
  state_->finish(false);
}

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->is_done;
}

Error Context::err() const {
  std::lock_guard lock(state_->mu);
  if (!state_->is_done) return Error();
  return state_->expired ? Error(std::string(kDeadlineExceeded), "deadline-exceeded")
                         : Error(std::string(kContextCanceled), "canceled");
}

bool Context::wait_for(Clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->is_done; });
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->is_done; });
}

uint64_t Context::on_done(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->is_done) {
      uint64_t id = state_->next_id++;
      state_->callbacks[id] = std::move(fn);
      return id;
    }
  }
  fn();
  return 0;
}

void Context::remove_callback(uint64_t id) const {
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

std::any Context::value(const std::string& key) const {
  for (auto* s = state_.get(); s; s = s->parent.get())
    if (!s->key.empty() && s->key == key) return s->value;
  return {};
}

bool Context::deadline(Clock::time_point* out) const {
  for (auto* s = state_.get(); s; s = s->parent.get()) {
    if (s->has_deadline) {
      *out = s->deadline;
      return true;
    }
  }
  return false;
}

}  // namespace base

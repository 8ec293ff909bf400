#include "base/context.h"

#include <map>
#include <thread>
#include <vector>

#include "base/context_internal.h"
#include "base/mutex.h"

namespace base {

struct Context::State {
  std::shared_ptr<State> parent;
  // A value context ends with its parent and keeps no callbacks of its own.
  bool is_value = false;
  std::string key;
  std::any value;
  bool has_deadline = false;
  Clock::time_point deadline;

  Mutex mu;
  CondVar cv;
  bool is_done GUARDED_BY(mu) = false;
  bool expired GUARDED_BY(mu) = false;
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);  // not yet run
  uint64_t running GUARDED_BY(mu) = 0;                                 // the hook being run
  std::thread::id firing GUARDED_BY(mu);                               // the thread running hooks

  // The registration of this context's hook on the context that ends it.
  std::shared_ptr<State> registered_on;
  uint64_t registration GUARDED_BY(registered_on->mu) = 0;

  // The state that decides this context's end: itself, or for a value
  // context the nearest ancestor that is not one.
  State* owner() {
    State* s = this;
    while (s->is_value && s->parent) s = s->parent.get();
    return s;
  }

  bool done_by_deadline() {
    MutexLock lock(mu);
    return expired;
  }

  void finish(bool by_deadline);
};

namespace {

// One thread serves every deadline; it sleeps until the earliest one. The
// timer owns it and joins it when the process ends.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }
  ~DeadlineTimer() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }
  void add(Context::Clock::time_point when, const std::shared_ptr<Context::State>& s) {
    MutexLock lock(mu_);
    queue_.emplace(when, Entry{s.get(), s});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_one();
  }
  // Forgets the deadline of a context that ended before it.
  void remove(Context::Clock::time_point when, const Context::State* s) {
    MutexLock lock(mu_);
    auto [first, last] = queue_.equal_range(when);
    for (auto it = first; it != last; ++it) {
      if (it->second.key == s) {
        queue_.erase(it);
        return;
      }
    }
  }
  bool holds(const Context::State* s) {
    MutexLock lock(mu_);
    for (const auto& [when, entry] : queue_)
      if (entry.key == s) return true;
    return false;
  }

 private:
  struct Entry {
    const Context::State* key;
    std::weak_ptr<Context::State> state;
  };

  void run() {
    MutexLock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        // A copy: remove() may free the entry while this waits.
        Context::Clock::time_point when = it->first;
        cv_.wait_until(lock, when);
        continue;
      }
      auto weak = it->second.state;
      queue_.erase(it);
      lock.unlock();
      if (auto s = weak.lock()) s->finish(true);
      lock.lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::multimap<Context::Clock::time_point, Entry> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);  // started by the first add, joined at the process's end
};

}  // namespace

void Context::State::finish(bool by_deadline) {
  // Leave the parent before anyone can see the end, so a finished child
  // never stays registered there.
  if (registered_on) {
    MutexLock lock(registered_on->mu);
    registered_on->callbacks.erase(registration);
  }
  {
    MutexLock lock(mu);
    if (is_done) return;
    is_done = true;
    expired = by_deadline;
    firing = std::this_thread::get_id();
  }
  cv.notify_all();
  // Hooks leave the map one at a time, so remove_callback knows which one
  // is running and can wait for it.
  for (;;) {
    std::function<void()> fn;
    {
      MutexLock lock(mu);
      if (callbacks.empty()) break;
      auto it = callbacks.begin();
      running = it->first;
      fn = std::move(it->second);
      callbacks.erase(it);
    }
    fn();
    {
      MutexLock lock(mu);
      running = 0;
    }
    cv.notify_all();
  }
  if (has_deadline) DeadlineTimer::instance().remove(deadline, this);
}

namespace {

// A new state under parent. Nothing else sees it until attach(), so every
// field finish() reads is set before that.
std::shared_ptr<Context::State> new_child(const std::shared_ptr<Context::State>& parent, bool is_value) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->is_value = is_value;
  return s;
}

// Registers s on the context that ends it; when that one is already done,
// finishes s now. A value context needs no registration.
void attach(const std::shared_ptr<Context::State>& s) {
  const auto& parent = s->parent;
  if (!parent || s->is_value) return;
  std::shared_ptr<Context::State> owner(parent, parent->owner());
  std::weak_ptr<Context::State> weak = s;
  bool done_now = false;
  {
    MutexLock lock(owner->mu);
    if (owner->is_done) {
      done_now = true;
    } else {
      uint64_t id = owner->next_id++;
      owner->callbacks[id] = [weak, owner_raw = owner.get()] {
        if (auto c = weak.lock()) c->finish(owner_raw->done_by_deadline());
      };
      s->registered_on = owner;
      s->registered_on->mu.assert_held();  // owner's, held here
      s->registration = id;
    }
  }
  if (done_now) s->finish(owner->done_by_deadline());
}

std::shared_ptr<Context::State> child_of(const std::shared_ptr<Context::State>& parent, bool is_value) {
  auto s = new_child(parent, is_value);
  attach(s);
  return s;
}

// Queues s's deadline unless s has ended. Under s->mu: a finish that came
// first is seen here, one that comes later removes the entry.
void arm_deadline(const std::shared_ptr<Context::State>& s) {
  MutexLock lock(s->mu);
  if (!s->is_done) DeadlineTimer::instance().add(s->deadline, s);
}

}  // namespace

Context Context::background() {
  static auto root = std::make_shared<State>();
  return Context(root);
}

Context Context::with_cancel(const Context& parent) { return Context(child_of(parent.state_, false)); }

Context Context::with_deadline(const Context& parent, Clock::time_point deadline) {
  auto s = new_child(parent.state_, false);
  Clock::time_point parent_deadline;
  if (parent.deadline(&parent_deadline) && parent_deadline < deadline) deadline = parent_deadline;
  // Set before the parent can reach the child: its end reads them.
  s->has_deadline = true;
  s->deadline = deadline;
  attach(s);
  if (Clock::now() >= deadline) {
    s->finish(true);
  } else {
    arm_deadline(s);
  }
  return Context(s);
}

Context Context::with_value(const Context& parent, std::string key, std::any value) {
  auto s = child_of(parent.state_, true);
  s->key = std::move(key);
  s->value = std::move(value);
  return Context(s);
}

void Context::cancel() const {
  if (state_->is_value) return;
  state_->finish(false);
}

bool Context::done() const {
  State* s = state_->owner();
  MutexLock lock(s->mu);
  return s->is_done;
}

Error Context::err() const {
  State* s = state_->owner();
  MutexLock lock(s->mu);
  if (!s->is_done) return Error();
  return s->expired ? Error(std::string(kDeadlineExceeded), std::string(kDeadlineExceededCode))
                    : Error(std::string(kContextCanceled), std::string(kCanceledCode));
}

bool Context::wait_for(Clock::duration timeout) const {
  State* s = state_->owner();
  MutexLock lock(s->mu);
  return s->cv.wait_for(lock, timeout, [&]() REQUIRES(s->mu) { return s->is_done; });
}

void Context::wait() const {
  State* s = state_->owner();
  MutexLock lock(s->mu);
  s->cv.wait(lock, [&]() REQUIRES(s->mu) { return s->is_done; });
}

uint64_t Context::on_done(std::function<void()> fn) const {
  State* s = state_->owner();
  {
    MutexLock lock(s->mu);
    if (!s->is_done) {
      uint64_t id = s->next_id++;
      s->callbacks[id] = std::move(fn);
      return id;
    }
  }
  fn();
  return 0;
}

void Context::remove_callback(uint64_t id) const {
  if (id == 0) return;
  State* s = state_->owner();
  MutexLock lock(s->mu);
  if (s->callbacks.erase(id)) return;
  // A hook removing itself (or one it runs into) must not wait for itself.
  s->cv.wait(lock, [&]() REQUIRES(s->mu) { return s->running != id || s->firing == std::this_thread::get_id(); });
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

namespace internal {

size_t callback_count(const Context& ctx) {
  Context::State* s = ctx.state_->owner();
  MutexLock lock(s->mu);
  return s->callbacks.size();
}

bool deadline_armed(const Context& ctx) { return DeadlineTimer::instance().holds(ctx.state_.get()); }

}  // namespace internal

}  // namespace base

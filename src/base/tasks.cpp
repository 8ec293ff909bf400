#include "base/tasks.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/crypto_failure.h"

namespace base {

namespace {

// Threads waiting for the next short task. An idle thread ends after a
// while without one, and no more than a bound of them wait at once; at the
// process's exit the idle ones end, so that what they hold is freed (leak
// checks see it so).
class ThreadCache {
 public:
  static ThreadCache& get() {
    static ThreadCache* cache = new ThreadCache();  // lives as long as the process, as its threads do
    return *cache;
  }

  void run(std::function<void()> job) {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        Idle* w = idle_.back();
        idle_.pop_back();
        w->job = std::move(job);
        w->cv.notify_one();
        return;
      }
      ++threads_;
    }
    try {
      std::thread([this, job = std::move(job)]() mutable { loop(std::move(job)); }).detach();
    } catch (...) {
      MutexLock lock(mu_);
      --threads_;
      throw;
    }
  }

 private:
  static constexpr size_t kMaxIdle = 64;
  static constexpr std::chrono::seconds kIdleFor{2};
  static constexpr std::chrono::seconds kExitWait{1};

  struct Idle {
    CondVar cv;
    std::function<void()> job;  // guarded by mu_; set when handed a task
  };

  ThreadCache() {
    // The threads' OpenSSL state can only be released before OpenSSL's
    // own exit handler runs, so that one must be registered first.
    crypto::start_library();
    std::atexit([] { get().drain(); });
  }

  void loop(std::function<void()> job) {
    Idle self;
    MutexLock lock(mu_, std::defer_lock);
    for (;;) {
      job();
      job = nullptr;
      crypto::drop_errors();  // the next task starts with an empty queue
      lock.lock();
      if (idle_.size() >= kMaxIdle || draining_) break;
      idle_.push_back(&self);
      if (!self.cv.wait_for(lock, kIdleFor, [&]() REQUIRES(mu_) { return self.job != nullptr || draining_; }) || !self.job) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        break;
      }
      job = std::move(self.job);
      self.job = nullptr;
      lock.unlock();
    }
    lock.unlock();
    crypto::release_thread_state();
    lock.lock();
    --threads_;
    left_.notify_all();
  }

  // Ends the idle threads and waits, a bounded while, until every thread is
  // gone: also one that has just finished a task, whose group may already
  // have been joined, and is not idle yet.
  void drain() {
    MutexLock lock(mu_);
    draining_ = true;
    for (Idle* w : idle_) w->cv.notify_one();
    left_.wait_for(lock, kExitWait, [&]() REQUIRES(mu_) { return threads_ == 0; });
  }

  Mutex mu_;
  CondVar left_;
  std::vector<Idle*> idle_ GUARDED_BY(mu_);  // the last to go idle first
  bool draining_ GUARDED_BY(mu_) = false;
  int threads_ GUARDED_BY(mu_) = 0;          // threads started and not ended
};

}  // namespace

void TaskGroup::spawn(std::function<void()> fn) {
  if (threads_ == Threads::kReused) {
    {
      MutexLock lock(mu_);
      ++reused_running_;
    }
    try {
      ThreadCache::get().run([this, fn = std::move(fn)]() mutable {
        {
          auto task = std::move(fn);
          task();
        }
        MutexLock lock(mu_);
        --reused_running_;
        cv_.notify_all();
      });
    } catch (...) {
      MutexLock lock(mu_);
      --reused_running_;
      cv_.notify_all();
      throw;
    }
    return;
  }
  std::vector<std::thread> done;
  {
    MutexLock lock(mu_);
    done.swap(finished_);
    auto it = running_.emplace(running_.end());
    // The task's end takes mu_, so it cannot move its handle before the
    // handle is stored here.
    try {
      *it = std::thread([this, it, fn = std::move(fn)] {
        fn();
        MutexLock l(mu_);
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
      MutexLock lock(mu_);
      cv_.wait(lock, [&]() REQUIRES(mu_) { return !finished_.empty() || (running_.empty() && reused_running_ == 0); });
      done.swap(finished_);
      if (done.empty() && running_.empty() && reused_running_ == 0) return;
    }
    for (auto& t : done) t.join();
  }
}

}  // namespace base

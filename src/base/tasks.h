// A set of threads that one owner starts and joins.
//
// Finished tasks are joined as new ones start, so a long-lived group holds
// only the threads still running. Threading: spawn may be called from any
// thread, also from a task of the group; join_all must not be called from
// one (so no task may hold the last reference to the group's owner). The
// destructor joins.
#pragma once

#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace base {

class TaskGroup {
 public:
  enum class Threads {
    // Each task on a thread started for it and ended with it.
    kOwn,
    // Tasks on threads kept idle between the tasks of every such group,
    // a new one started only when none is idle: for short tasks, which
    // would cost less than starting their thread. Such a task must leave
    // nothing of its own on its thread (thread-local state, OpenSSL's
    // error queue) for the next one.
    kReused,
  };

  explicit TaskGroup(Threads threads = Threads::kOwn) : threads_(threads) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { join_all(); }

  // Starts fn on a thread; throws std::system_error, as std::thread does,
  // when no thread can be started (the group is as before). A task has
  // ended, for join_all, once fn and what it holds are destroyed.
  void spawn(std::function<void()> fn);
  // Joins every task started so far, and those they start meanwhile; later
  // spawns still work.
  void join_all();

 private:
  const Threads threads_;
  Mutex mu_;
  CondVar cv_;
  std::list<std::thread> running_ GUARDED_BY(mu_);
  std::vector<std::thread> finished_ GUARDED_BY(mu_);  // ended, not yet joined
  size_t reused_running_ GUARDED_BY(mu_) = 0;          // tasks on kept threads
};

}  // namespace base

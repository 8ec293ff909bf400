// A set of threads that one owner starts and joins.
//
// Finished tasks are joined as new ones start, so a long-lived group holds
// only the threads still running. Threading: spawn may be called from any
// thread, also from a task of the group; join_all must not be called from
// one (so no task may hold the last reference to the group's owner). The
// destructor joins.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { join_all(); }

  // Starts fn on a thread of its own; throws std::system_error, as
  // std::thread does, when no thread can be started (the group is as before).
  void spawn(std::function<void()> fn);
  // Joins every task started so far, and those they start meanwhile; later
  // spawns still work.
  void join_all();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> running_;     // guarded by mu_
  std::vector<std::thread> finished_;  // guarded by mu_; ended, not yet joined
};

}  // namespace base

// A set of threads that one owner starts and joins.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace vmcontrol::util {

// Finished tasks are joined as new ones start, so a long-lived group holds
// only the threads still running. Threading: Go may be called from any
// thread, also from a task of the group; Wait must not be called from one
// (so no task may hold the last reference to the group's owner). The
// destructor waits.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Starts fn on a thread of its own.
  void Go(std::function<void()> fn);
  // Joins every task started so far, and those they start meanwhile.
  void Wait();

 private:
  std::vector<std::thread> take_finished();

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> running_;     // guarded by mu_
  std::vector<std::thread> finished_;  // guarded by mu_; ended, not yet joined
};

}  // namespace vmcontrol::util

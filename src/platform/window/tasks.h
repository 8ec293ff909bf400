// Threads the shell starts for handlers, bound methods and menu actions.
// Finished threads are joined when the next one starts; join_all waits for
// the rest.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::window {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { join_all(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(std::function<void()> fn);
  // Waits until every task has ended; later spawns still work.
  void join_all();

 private:
  void reap(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::thread> running_;  // guarded by mu_
  std::vector<uint64_t> finished_;           // guarded by mu_
};

}  // namespace platform::window

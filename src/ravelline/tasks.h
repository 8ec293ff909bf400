// Tasks: threads that one owner starts and joins. Finished threads are
// joined as new ones start; Wait joins the rest. Never call Wait from a
// task of the same set.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace ravelline {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { Wait(); }

  void Go(std::function<void()> fn);
  void Wait();

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void reap_locked(std::list<Task>& out);

  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
};

}  // namespace ravelline

// A service that holds each request until opened and counts how many it
// holds at once, for tests of how many requests a connection runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "vmcontrol/connection/connection.h"

namespace vmcontrol::testing {

class Gate : public connection::Handler {
 public:
  void Handle(connection::Request r) override {
    {
      std::unique_lock lock(mu_);
      ++held_;
      most_ = std::max(most_, held_);
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      --held_;
    }
    r.Reply(std::string("passed"));
  }
  std::vector<std::string> Methods() override { return {"hold"}; }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits, with a generous deadline, until n requests are held.
  bool WaitHeld(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return held_ >= n; });
  }
  size_t Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  size_t Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0, most_ = 0;  // guarded by mu_
  bool open_ = false;           // guarded by mu_
};

}  // namespace vmcontrol::testing

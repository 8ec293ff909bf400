// The connection's worker pool with a scripted reader and requests held
// open by the test.
#include "vmcontrol/connection/secureconn/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace vmcontrol::connection::secureconn {

using agentcore::connection::ConnLimits;

namespace {

using namespace std::chrono_literals;
constexpr auto kPoolDeadline = 60s;

Request numbered(uint32_t id) {
  Request r;
  r.ID = id;
  r.Type = {"test", "hold"};
  return r;
}

// Gives the scripted requests one per read, then ends reading with "peer
// gone"; runs each request until the test releases its ID.
class Script {
 public:
  explicit Script(uint32_t requests) {
    for (uint32_t id = 1; id <= requests; ++id) left_.push_back(id);
  }
  base::Result<std::optional<Request>> read() {
    std::lock_guard lock(mu_);
    ++reads_;
    cv_.notify_all();
    if (left_.empty()) return base::fail("peer gone");
    uint32_t id = left_.front();
    left_.pop_front();
    return numbered(id);
  }
  void run(Request& r) {
    std::unique_lock lock(mu_);
    started_.push_back(r.ID);
    most_ = std::max(most_, ++running_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_.count(r.ID) > 0; });
    --running_;
  }
  void Release(uint32_t id) {
    std::lock_guard lock(mu_);
    released_.insert(id);
    cv_.notify_all();
  }
  bool WaitStarted(size_t n) { return wait([&] { return started_.size() >= n; }); }
  bool WaitReads(size_t n) { return wait([&] { return reads_ >= n; }); }
  std::vector<uint32_t> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  size_t Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  size_t Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  template <class P>
  bool wait(P done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPoolDeadline, done);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint32_t> left_;
  std::set<uint32_t> released_;
  std::vector<uint32_t> started_;
  size_t reads_ = 0, running_ = 0, most_ = 0;
};

TEST(WorkerPool, RunsAtMostWorkersQueuesInOrderAndAFullQueueHoldsReading) {
  Script script(6);
  ConnLimits limits;
  limits.Workers = 2;
  limits.QueuedRequests = 2;
  WorkerPool pool(
      limits, {}, [&] { return script.read(); }, [&](Request& r) { script.run(r); },
      [](const Request&, const base::Error& err) { ADD_FAILURE() << err.text(); });
  pool.Start();
  // 1 and 2 run, 3 and 4 wait, 5 is held by the reader until there is room.
  ASSERT_TRUE(script.WaitStarted(2));
  ASSERT_TRUE(script.WaitReads(5));
  EXPECT_EQ(script.Reads(), 5u);
  // One done: the oldest waiting one runs on its worker, and reading goes on.
  for (uint32_t done = 1; done <= 3; ++done) {
    script.Release(done);
    ASSERT_TRUE(script.WaitStarted(done + 2));
  }
  ASSERT_TRUE(script.WaitReads(7));
  EXPECT_EQ(pool.WaitReadEnd().text(), "peer gone");
  // Requests read before the end still run.
  for (uint32_t id = 4; id <= 6; ++id) script.Release(id);
  pool.Close();
  pool.Join();
  // The first two start on two threads at once, in either order.
  auto started = script.Started();
  ASSERT_EQ(started.size(), 6u);
  std::sort(started.begin(), started.begin() + 2);
  EXPECT_EQ(started, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(script.Most(), 2u);
}

TEST(WorkerPool, ThreadsThatCannotStart) {
  auto no_threads = [](base::TaskGroup&, std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
  };
  {
    WorkerPool pool(
        {}, no_threads, [] { return base::Result<std::optional<Request>>(std::nullopt); }, [](Request&) {},
        [](const Request&, const base::Error&) {});
    pool.Start();
    EXPECT_TRUE(pool.WaitReadEnd().text().starts_with("cannot start a worker: no thread"));
  }
  // The first worker starts; the one that would read on after it cannot,
  // so its request is refused and the first reads on.
  Script script(2);
  int started = 0;
  std::vector<std::string> refused;
  WorkerPool pool(
      {},
      [&](base::TaskGroup& group, std::function<void()> fn) {
        if (started++ > 0) no_threads(group, fn);
        group.spawn(std::move(fn));
      },
      [&] { return script.read(); }, [&](Request& r) { script.run(r); },
      [&](const Request& r, const base::Error& err) { refused.push_back(std::to_string(r.ID) + " " + err.text()); });
  pool.Start();
  EXPECT_EQ(pool.WaitReadEnd().text(), "peer gone");
  pool.Close();
  pool.Join();
  EXPECT_EQ(refused, (std::vector<std::string>{"1 [request-not-started]: test:hold: cannot start a worker: no thread: Resource temporarily unavailable",
                                               "2 [request-not-started]: test:hold: cannot start a worker: no thread: Resource temporarily unavailable"}));
  EXPECT_TRUE(script.Started().empty());
}

}  // namespace
}  // namespace vmcontrol::connection::secureconn

#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace base {
namespace {

using std::chrono::milliseconds;

// Whether another thread finds mu free.
bool free_elsewhere(Mutex& mu) {
  return std::async(std::launch::async, [&] {
           if (!mu.try_lock()) return false;
           mu.unlock();
           return true;
         }).get();
}

TEST(CondVar, WaitReturnsWithTheLockHeldAndTheConditionTrue) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::thread setter([&] {
    MutexLock lock(mu);
    ready = true;
    cv.notify_all();
  });
  {
    MutexLock lock(mu);
    cv.wait(lock, [&] { return ready; });
    EXPECT_TRUE(ready);
    EXPECT_FALSE(free_elsewhere(mu));
  }
  setter.join();
  EXPECT_TRUE(free_elsewhere(mu));
}

TEST(CondVar, TimedWaitsGiveUpAndKeepTheLock) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  EXPECT_FALSE(cv.wait_for(lock, milliseconds(1), [] { return false; }));
  // Without a predicate a wait may also end on a spurious wake-up.
  while (cv.wait_for(lock, milliseconds(1)) != std::cv_status::timeout) {
  }
  EXPECT_FALSE(cv.wait_until(lock, std::chrono::steady_clock::now() + milliseconds(1), [] { return false; }));
  EXPECT_FALSE(free_elsewhere(mu));
  lock.unlock();
  EXPECT_TRUE(free_elsewhere(mu));
}

// A throwing predicate leaves the lock to its MutexLock: held until the
// scope ends, released once.
TEST(CondVar, ThrowingPredicateLeavesTheLockHeldByItsOwner) {
  Mutex mu;
  CondVar cv;
  {
    MutexLock lock(mu);
    EXPECT_THROW(cv.wait(lock, []() -> bool { throw std::runtime_error("predicate"); }), std::runtime_error);
    EXPECT_FALSE(free_elsewhere(mu));
  }
  EXPECT_TRUE(free_elsewhere(mu));
}

TEST(MutexLock, UnlockLockAndDeferredLocking) {
  Mutex mu;
  {
    MutexLock lock(mu);
    lock.unlock();
    EXPECT_TRUE(free_elsewhere(mu));
    lock.lock();
    EXPECT_FALSE(free_elsewhere(mu));
  }
  EXPECT_TRUE(free_elsewhere(mu));
  {
    MutexLock lock(mu, std::defer_lock);
    EXPECT_TRUE(free_elsewhere(mu));
    lock.lock();
    EXPECT_FALSE(free_elsewhere(mu));
  }
  EXPECT_TRUE(free_elsewhere(mu));
}

TEST(SharedMutex, ReadersShareAndAWriterWaitsForThem) {
  SharedMutex mu;
  std::atomic<bool> wrote{false};
  std::future<void> writer;
  {
    ReaderLock mine(mu);
    // A second reader gets in while this one holds the lock.
    auto other = std::async(std::launch::async, [&] { ReaderLock theirs(mu); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    writer = std::async(std::launch::async, [&] {
      WriterLock w(mu);
      wrote = true;
    });
    EXPECT_EQ(writer.wait_for(milliseconds(50)), std::future_status::timeout);
    EXPECT_FALSE(wrote);
  }
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(wrote);
  WriterLock w(mu);
  w.unlock();
  ReaderLock after(mu);
}

TEST(RecursiveMutex, TheHolderTakesItAgain) {
  RecursiveMutex mu;
  int depth = 0;
  auto inner = [&] {
    RecursiveMutexLock again(mu);
    ++depth;
  };
  RecursiveMutexLock lock(mu);
  inner();
  EXPECT_EQ(depth, 1);
}

}  // namespace
}  // namespace base

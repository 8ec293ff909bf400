#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>

namespace base {
namespace {

using Threads = TaskGroup::Threads;

class TaskGroupTest : public ::testing::TestWithParam<Threads> {};

TEST_P(TaskGroupTest, JoinAllWaitsForTasksAndTheTasksTheyStart) {
  std::atomic<int> runs{0};
  TaskGroup group(GetParam());
  for (int i = 0; i < 8; ++i) {
    group.spawn([&] {
      ++runs;
      group.spawn([&] { ++runs; });
    });
  }
  group.join_all();
  EXPECT_EQ(runs, 16);
  group.spawn([&] { ++runs; });
  group.join_all();
  EXPECT_EQ(runs, 17);
}

TEST_P(TaskGroupTest, DestructorJoins) {
  std::atomic<bool> ran{false};
  {
    TaskGroup group(GetParam());
    group.spawn([&] {
      // Still running when the group goes, which must wait for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ran = true;
    });
  }
  EXPECT_TRUE(ran);
}

// Callers free what their tasks took once the group has joined them.
TEST_P(TaskGroupTest, WhatATaskHoldsIsGoneWhenJoinReturns) {
  for (int round = 0; round < 50; ++round) {
    auto held = std::make_shared<int>(round);
    std::weak_ptr<int> watch = held;
    {
      TaskGroup group(GetParam());
      // A task still running at the join, so the join waits for it.
      group.spawn([held = std::move(held)] { std::this_thread::sleep_for(std::chrono::microseconds(50)); });
    }
    EXPECT_TRUE(watch.expired()) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Both, TaskGroupTest, ::testing::Values(Threads::kOwn, Threads::kReused),
                         [](const auto& info) { return info.param == Threads::kOwn ? "Own" : "Reused"; });

TEST(TaskGroup, ReusedThreadsServeTheNextTasks) {
  std::set<std::thread::id> seen;
  for (int i = 0; i < 20; ++i) {
    TaskGroup group(Threads::kReused);
    std::thread::id id;
    group.spawn([&] { id = std::this_thread::get_id(); });
    group.join_all();
    seen.insert(id);
  }
  EXPECT_LT(seen.size(), 20u);
  EXPECT_FALSE(seen.count(std::this_thread::get_id()));
}

}  // namespace
}  // namespace base

#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>

namespace base {
namespace {

TEST(TaskGroup, JoinAllWaitsForTasksAndTheTasksTheyStart) {
  std::atomic<int> runs{0};
  TaskGroup group;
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

TEST(TaskGroup, DestructorJoins) {
  std::atomic<bool> ran{false};
  {
    TaskGroup group;
    group.spawn([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ran = true;
    });
  }
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace base

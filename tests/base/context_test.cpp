#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context_internal.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenWithCanceledError) {
  Context parent = Context::with_cancel(Context::background());
  Context child = Context::with_cancel(parent);
  Context value = Context::with_value(child, "k", 7);
  EXPECT_FALSE(value.done());
  EXPECT_EQ(value.err().text(), "");
  parent.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(value.done());
  EXPECT_EQ(value.err().text(), "context canceled");
  EXPECT_EQ(value.err().code(), kCanceledCode);
  EXPECT_EQ(std::any_cast<int>(value.value("k")), 7);
}

TEST(Context, DeadlineEndsWithDeadlineError) {
  Context ctx = Context::with_timeout(Context::background(), 20ms);
  EXPECT_TRUE(ctx.wait_for(60s));
  EXPECT_EQ(ctx.err().text(), "context deadline exceeded");
  EXPECT_EQ(ctx.err().code(), kDeadlineExceededCode);
  Context child = Context::with_cancel(ctx);
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err().code(), kDeadlineExceededCode);
}

TEST(Context, ChildOfCancelledParentIsDoneAtOnce) {
  Context parent = Context::with_cancel(Context::background());
  parent.cancel();
  for (Context child : {Context::with_cancel(parent), Context::with_value(parent, "k", 1),
                        Context::with_timeout(parent, 1h)}) {
    EXPECT_TRUE(child.done());
    EXPECT_TRUE(child.wait_for(0ms));
    bool ran = false;
    (void)child.on_done([&] { ran = true; });
    EXPECT_TRUE(ran);
  }
}

TEST(Context, RemovedCallbackDoesNotRun) {
  Context ctx = Context::with_cancel(Context::background());
  int runs = 0;
  uint64_t id = ctx.on_done([&] { ++runs; });
  ctx.remove_callback(id);
  ctx.cancel();
  EXPECT_EQ(runs, 0);
}

// A hook that is already running when remove_callback is called must have
// returned before remove_callback does: owners free what the hook uses.
TEST(Context, RemoveCallbackWaitsForRunningHook) {
  Context ctx = Context::with_cancel(Context::background());
  std::atomic<bool> started{false}, finished{false};
  uint64_t id = ctx.on_done([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  ctx.remove_callback(id);
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, HookMayRemoveItself) {
  Context ctx = Context::with_cancel(Context::background());
  uint64_t id = 0;
  bool ran = false;
  id = ctx.on_done([&] {
    ctx.remove_callback(id);
    ran = true;
  });
  ctx.cancel();
  EXPECT_TRUE(ran);
}

// Long-lived parents must not collect one registration per short-lived child.
TEST(Context, ChildrenDoNotStayRegisteredOnTheirParent) {
  Context parent = Context::with_cancel(Context::background());
  for (int i = 0; i < 10; ++i) (void)Context::with_value(parent, "k", i);
  EXPECT_EQ(internal::callback_count(parent), 0u);

  Context timed = Context::with_timeout(parent, 1ms);
  EXPECT_TRUE(timed.wait_for(60s));
  Context cancelled = Context::with_cancel(parent);
  cancelled.cancel();
  EXPECT_EQ(internal::callback_count(parent), 0u);

  Context live = Context::with_cancel(parent);
  EXPECT_EQ(internal::callback_count(parent), 1u);
}

// A deadline child of an ended parent ends at once and leaves nothing for
// the timer: an entry would stay queued until its deadline.
TEST(Context, DeadlineChildOfEndedParentArmsNoTimer) {
  Context parent = Context::with_cancel(Context::background());
  parent.cancel();
  Context child = Context::with_timeout(parent, 1h);
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err().code(), kCanceledCode);
  EXPECT_FALSE(internal::deadline_armed(child));

  Context live = Context::with_timeout(Context::background(), 1h);
  EXPECT_TRUE(internal::deadline_armed(live)) << "the probe sees a live deadline";
  live.cancel();
  EXPECT_FALSE(internal::deadline_armed(live));
}

// The parent ends on another thread while the deadline child is being made:
// the child's deadline must be in place before the parent can reach it
// (ThreadSanitizer sees the race otherwise), and an ended child keeps no
// timer entry.
TEST(Context, ParentCancelledWhileADeadlineChildIsMade) {
  for (int i = 0; i < 300; ++i) {
    Context parent = Context::with_cancel(Context::background());
    std::atomic<bool> ready{false}, go{false};
    std::thread canceller([&] {
      ready = true;
      while (!go) std::this_thread::yield();
      parent.cancel();
    });
    while (!ready) std::this_thread::yield();
    go = true;
    Context child = Context::with_timeout(parent, 1h);
    canceller.join();
    ASSERT_TRUE(child.done());
    Context::Clock::time_point deadline;
    ASSERT_TRUE(child.deadline(&deadline));
    ASSERT_FALSE(internal::deadline_armed(child)) << "round " << i;
  }
}

TEST(Context, ValueContextSharesItsParentsCallbacks) {
  Context parent = Context::with_cancel(Context::background());
  Context value = Context::with_value(parent, "k", 1);
  int runs = 0;
  uint64_t id = value.on_done([&] { ++runs; });
  value.remove_callback(id);
  (void)value.on_done([&] { ++runs; });
  parent.cancel();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace base

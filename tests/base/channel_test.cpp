#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/channel_internal.h"
#include "support/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, UnbufferedSendWaitsForItsReceiver) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.send(1));
    sent = true;
  });
  // Nothing may happen while nobody receives: a while of it is the test.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent) << "send returned before any receiver took the value";
  EXPECT_EQ(ch.recv(), 1);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, TrySendHandsOverOnlyToAWaitingReceiver) {
  Channel<int> ch;
  EXPECT_FALSE(ch.try_send(1)) << "nobody waits on an unbuffered channel";
  std::optional<int> got;
  std::thread receiver([&] { got = ch.recv(); });
  bool sent = test_support::waitUntil([&] { return ch.try_send(2); });
  receiver.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, 2);
}

TEST(Channel, BufferedHoldsCapacityThenDrainsAfterClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.send(2));
  EXPECT_FALSE(ch.try_send(3));
  EXPECT_EQ(ch.size(), 2u);
  ch.close();
  EXPECT_FALSE(ch.send(4));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.try_recv(), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_EQ(ch.recv_for(1ms), std::nullopt);
}

TEST(Channel, ContextEndsBlockedOperations) {
  Channel<int> unbuffered;
  Context ctx = Context::with_timeout(Context::background(), 20ms);
  EXPECT_FALSE(unbuffered.send(1, ctx));
  EXPECT_EQ(unbuffered.size(), 0u) << "the withdrawn offer stays queued";
  EXPECT_EQ(unbuffered.recv(ctx), std::nullopt);
  EXPECT_EQ(unbuffered.recv_for(10ms), std::nullopt);
}

// The channel's wake-up hook must be gone once recv returns, even while the
// context is being cancelled on another thread: the channel is freed next.
TEST(Channel, FreedAfterRecvWhileContextCancels) {
  for (int i = 0; i < 200; ++i) {
    Context ctx = Context::with_cancel(Context::background());
    auto ch = std::make_unique<Channel<int>>();
    std::thread canceller([&] { ctx.cancel(); });
    EXPECT_EQ(ch->recv(ctx), std::nullopt);
    ch.reset();
    canceller.join();
  }
}

// An unbuffered send that gives up withdraws its own value, not whatever
// was queued behind it: that one was handed to another receiver.
TEST(Channel, WithdrawnSendTakesBackItsOwnValue) {
  struct Case {
    const char* name;
    bool close;  // else the sender's context ends
  } cases[] = {{"cancelled", false}, {"closed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<int> ch;
    Context ctx = Context::with_cancel(Context::background());
    auto sent = std::async(std::launch::async, [&] { return ch.send(1, ctx); });
    while (ch.size() == 0) std::this_thread::yield();
    internal::ChannelProbe<int>::queue_behind(ch, 2);
    if (c.close) {
      ch.close();
    } else {
      ctx.cancel();
    }
    EXPECT_FALSE(sent.get());
    EXPECT_EQ(ch.try_recv(), 2) << "the withdrawn send took the other value back";
    EXPECT_EQ(ch.try_recv(), std::nullopt);
  }
}

TEST(WaitGroup, WaitReturnsWhenCountIsBackToZero) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  wg.add(3);
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] {
      ++done;
      wg.done();
    });
  wg.wait();
  EXPECT_EQ(done, 3);
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace base

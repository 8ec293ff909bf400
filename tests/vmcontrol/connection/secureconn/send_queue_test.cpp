// The connection's send queue with a writer held open by the test.
#include "vmcontrol/connection/secureconn/send_queue.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vmcontrol::connection::secureconn {

using agentcore::connection::AckQueue;
using agentcore::connection::EncodedRecord;
using agentcore::connection::Outcome;

namespace {

using namespace std::chrono_literals;
constexpr auto kQueueDeadline = 60s;

// Records what it writes and on which thread; holds each write while shut.
class HeldWriter {
 public:
  Outcome write(const SendQueue::Message& m) {
    std::unique_lock lock(mu_);
    written_.push_back(m.Content.joined());
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return m.Content.joined() == "fail" ? Outcome{base::Error("write failed")} : Outcome{};
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitWritten(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kQueueDeadline, [&] { return written_.size() >= n; });
  }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::thread::id Thread(size_t i) {
    std::lock_guard lock(mu_);
    return threads_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> written_;
  std::vector<std::thread::id> threads_;
};

SendQueue::Message message_of(std::string s, AckQueue ack = nullptr) {
  return SendQueue::Message{0, EncodedRecord(std::move(s)), std::move(ack), nullptr};
}

TEST(SendQueue, DirectWithNothingAheadIsWrittenHereOthersInOrderByRun) {
  HeldWriter writer;
  writer.Open();
  SendQueue queue(4, [&](const SendQueue::Message& m) { return writer.write(m); });
  auto out = queue.Submit(message_of("fail"), true);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->text(), "write failed");
  EXPECT_EQ(writer.Thread(0), std::this_thread::get_id());

  // Queued ones stay queued until Run; a direct one behind them waits its turn.
  auto ack = std::make_shared<base::Channel<Outcome>>(1);
  EXPECT_FALSE(queue.Submit(message_of("a"), false).has_value());
  EXPECT_FALSE(queue.Submit(message_of("b", ack), false).has_value());
  EXPECT_FALSE(queue.Submit(message_of("c"), true).has_value());
  queue.Close({message_of("last")});
  queue.Run();
  EXPECT_EQ(writer.Written(), (std::vector<std::string>{"fail", "a", "b", "c", "last"}));
  auto heard = ack->recv();
  ASSERT_TRUE(heard.has_value());
  EXPECT_FALSE(heard->has_value());

  // Closed: refused, and a second Close's messages hear so at once.
  auto refused = queue.Submit(message_of("late"), true);
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ((*refused)->text(), "connection closed");
  auto late_ack = std::make_shared<base::Channel<Outcome>>(1);
  queue.Close({message_of("later", late_ack)});
  auto late = late_ack->recv();
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->text(), "connection closed");
}

TEST(SendQueue, AFullQueueHoldsTheSubmitterUntilRunTakesOne) {
  constexpr size_t kBound = 3;
  HeldWriter writer;
  SendQueue queue(kBound, [&](const SendQueue::Message& m) { return writer.write(m); });
  std::thread runner([&] { queue.Run(); });
  // "0" is being written (held), so the next kBound fill the queue.
  EXPECT_FALSE(queue.Submit(message_of("0"), false).has_value());
  ASSERT_TRUE(writer.WaitWritten(1));
  for (size_t i = 1; i <= kBound; ++i) EXPECT_FALSE(queue.Submit(message_of(std::to_string(i)), false).has_value());
  auto extra = std::async(std::launch::async, [&] { return queue.Submit(message_of("extra"), false); });
  // Never ready while the queue is full (a faulty queue may show it here).
  EXPECT_NE(extra.wait_for(0s), std::future_status::ready);
  writer.Open();
  ASSERT_EQ(extra.wait_for(kQueueDeadline), std::future_status::ready);
  EXPECT_FALSE(extra.get().has_value());
  queue.Close();
  runner.join();
  EXPECT_EQ(writer.Written(), (std::vector<std::string>{"0", "1", "2", "3", "extra"}));
}

}  // namespace
}  // namespace vmcontrol::connection::secureconn

#include "vmcontrol/connection/secureconn/send_queue.h"

namespace vmcontrol::connection::secureconn {

using agentcore::connection::Outcome;

base::Error ConnectionClosed() { return base::Error("connection closed"); }

namespace {
// Hands the outcome over without waiting: ack queues have room for it.
void tell(const SendQueue::Message& m, const Outcome& out) {
  if (m.Ack) m.Ack->try_send(out);
  if (m.OnDone) m.OnDone(out);
}
}  // namespace

std::optional<Outcome> SendQueue::Submit(Message m, bool direct) {
  base::MutexLock lock(mu_);
  if (direct && !writing_ && backlog_.empty() && !closed_) {
    // Nothing ahead of it: written on this thread, in order with the queue.
    writing_ = true;
    lock.unlock();
    Outcome out = write_(m);
    lock.lock();
    writing_ = false;
    if (!backlog_.empty() || closed_) cv_.notify_all();
    return out;
  }
  cv_.wait(lock, [&]() REQUIRES(mu_) { return backlog_.size() < bound_ || closed_; });
  if (closed_) return Outcome{ConnectionClosed()};
  backlog_.push_back(std::move(m));
  cv_.notify_all();
  return std::nullopt;
}

void SendQueue::Run() {
  base::MutexLock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&]() REQUIRES(mu_) { return !writing_ && (!backlog_.empty() || closed_); });
    if (backlog_.empty()) return;
    Message m = std::move(backlog_.front());
    backlog_.pop_front();
    writing_ = true;
    cv_.notify_all();  // room for a waiting submitter
    lock.unlock();
    tell(m, write_(m));
    lock.lock();
    writing_ = false;
  }
}

void SendQueue::Close(std::vector<Message> last) {
  {
    base::MutexLock lock(mu_);
    if (!closed_) {
      // Past the bound: these are few (one per open stream) and must go
      // out after everything queued before them.
      for (auto& m : last) backlog_.push_back(std::move(m));
      last.clear();
      closed_ = true;
      cv_.notify_all();
    }
  }
  for (auto& m : last) tell(m, ConnectionClosed());
}

}  // namespace vmcontrol::connection::secureconn

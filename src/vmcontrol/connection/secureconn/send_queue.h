// The outgoing messages of one connection: written in order, one at a time.
//
// A message submitted "direct" with nothing queued or being written is
// written on the submitting thread; any other waits in a queue of at most
// `bound` messages (the submitter waits for room), drained by the thread
// that runs Run. Close lets Run end once the queue is drained; a message
// submitted after it is refused with "connection closed".
//
// Threading: Submit and Close may be called from any thread; Run from one
// thread at a time. The writer is called with no lock held, by one thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "agentcore/connection/types.h"
#include "base/error.h"
#include "base/mutex.h"

namespace vmcontrol::connection::secureconn {

// "connection closed": what a message refused by a closed queue hears.
base::Error ConnectionClosed();

class SendQueue {
 public:
  // Told the outcome of a message's write; must not wait.
  using Done = std::function<void(const agentcore::connection::Outcome&)>;
  struct Message {
    uint8_t Type = 0;  // the tag byte
    agentcore::connection::EncodedRecord Content;
    agentcore::connection::AckQueue Ack;
    Done OnDone;
  };
  // Writes one message and returns its outcome.
  using Writer = std::function<agentcore::connection::Outcome(const Message&)>;

  SendQueue(size_t bound, Writer write) : bound_(bound), write_(std::move(write)) {}

  // Writes m here when direct and nothing is ahead of it, returning the
  // outcome; a closed queue returns "connection closed". Otherwise m is
  // queued (after waiting for room) and nullopt returned: Run tells its
  // Ack and OnDone. Submit itself tells neither.
  std::optional<agentcore::connection::Outcome> Submit(Message m, bool direct);
  // Writes queued messages, telling each one's Ack and OnDone, until the
  // queue is closed, drained and no direct write runs.
  void Run();
  // Closes the queue with last as its final messages, past the bound. On a
  // queue already closed, last hear "connection closed" at once.
  void Close(std::vector<Message> last = {});

 private:
  const size_t bound_;
  const Writer write_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Message> backlog_ GUARDED_BY(mu_);
  bool writing_ GUARDED_BY(mu_) = false;  // a message is being written
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace vmcontrol::connection::secureconn

// Inspection of a channel's bookkeeping, for tests.
#pragma once

#include "base/channel.h"

namespace base::internal {

template <class T>
struct ChannelProbe {
  // Queues value as a try_send does when more receivers wait than values
  // are queued: it lands behind an unbuffered send still waiting for its
  // receiver.
  static void queue_behind(Channel<T>& ch, T value) {
    MutexLock lock(ch.mu_);
    ch.offer(std::move(value));
  }
};

}  // namespace base::internal

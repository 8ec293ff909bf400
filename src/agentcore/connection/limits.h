// What one peer connection of the agent may hold at once, and the seam
// through which it starts its threads.
//
// A request read while every worker is busy waits in the connection's
// queue; a stream past its bounds is refused with an error chunk. Each
// server says what happens when its queue is full.
#pragma once

#include <cstddef>
#include <functional>

#include "base/tasks.h"

namespace agentcore::connection {

struct ConnLimits {
  size_t Workers = 16;                     // requests handled at once (at least 1)
  size_t QueuedRequests = 64;              // requests waiting for a worker
  size_t QueuedBytes = size_t{64} << 20;   // their payload bytes; an empty queue takes any one
  size_t Streams = 64;                     // streams open for the peer's chunks
  size_t StreamBytes = size_t{1} << 20;    // bytes a stream keeps unread
};

// Starts fn on a new thread of group; throws std::system_error, as
// std::thread does, when no thread can be started. Empty: group.spawn.
using ThreadStarter = std::function<void(base::TaskGroup& group, std::function<void()> fn)>;

inline void StartThread(const ThreadStarter& start, base::TaskGroup& group, std::function<void()> fn) {
  if (start) {
    start(group, std::move(fn));
  } else {
    group.spawn(std::move(fn));
  }
}

}  // namespace agentcore::connection

// Requests read while every worker of a connection is busy, first in,
// first out, bounded by count and payload bytes (see ConnLimits).
//
// Threading: none of its own; the connection guards it with its lock.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "agentcore/connection/limits.h"
#include "vmcontrol/connection/request.h"

namespace vmcontrol::connection {

class PendingRequests {
 public:
  explicit PendingRequests(const agentcore::connection::ConnLimits& limits)
      : maxCount_(limits.QueuedRequests), maxBytes_(limits.QueuedBytes) {}

  // Whether r fits now. An empty queue takes any one request, so a large
  // payload waits its turn rather than being refused.
  bool HasRoom(const Request& r) const {
    if (queue_.empty()) return maxCount_ > 0;
    return queue_.size() < maxCount_ && bytes_ + r.Payload.size() <= maxBytes_;
  }
  void Push(Request r) {
    bytes_ += r.Payload.size();
    queue_.push_back(std::move(r));
  }
  std::optional<Request> Pop() {
    if (queue_.empty()) return std::nullopt;
    Request r = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= r.Payload.size();
    return r;
  }
  bool Empty() const { return queue_.empty(); }

 private:
  const size_t maxCount_;
  const size_t maxBytes_;
  std::deque<Request> queue_;
  size_t bytes_ = 0;
};

}  // namespace vmcontrol::connection

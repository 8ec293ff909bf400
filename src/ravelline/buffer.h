// Buffer: a channel's packet buffer. The receiving loop appends payloads as
// they came (no copy); the channel's copy task reads them out.
//
// One writer and one reader, joined by the buffer's mutex and condition
// variable. Queued bytes are bounded: past the limit Write waits until the
// reader drains it below, so a local connection that stops reading holds
// the tunnel's loop instead of growing memory without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace ravelline {

class Buffer {
 public:
  static constexpr size_t kDefaultLimit = 8u << 20;
  explicit Buffer(size_t limit = kDefaultLimit) : limit_(limit) {}

  // Appends the payload. Waits while more than the limit is queued; once
  // the buffer is closed the payload is dropped.
  void Write(std::vector<uint8_t> bytes);
  // Copies queued bytes into p. Returns as soon as something was copied and
  // the queue runs dry; waits while nothing is queued and the buffer is
  // open; base::eof_error() once closed and drained.
  base::Result<size_t> Read(std::span<uint8_t> p);
  // No more payloads will come; wakes the reader and a waiting writer.
  void Close();
  // Bytes queued and not yet read.
  size_t queued() const;

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::vector<uint8_t>> elements_ GUARDED_BY(mu_);
  size_t head_offset_ GUARDED_BY(mu_) = 0;  // bytes read from the front element
  size_t queued_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  const size_t limit_;
};

}  // namespace ravelline

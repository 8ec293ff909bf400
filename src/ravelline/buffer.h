// Buffer: a channel's packet buffer. The receiving loop appends payloads as
// they came (no copy); the channel's copy task reads them out.
//
// One writer and one reader, joined by the buffer's mutex and condition
// variable. Queued bytes are bounded and the writer never waits: a payload
// that would take them past the limit overruns the buffer instead, which
// then drops what it holds and everything after. So a local connection
// that stops reading loses its own channel, and the tunnel's loop, which
// carries every other channel, goes on.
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

  // Appends the payload without waiting. False for the payload that
  // overruns the limit: the queue is dropped then, the reader gets an
  // error, and later payloads are dropped as after Close.
  bool Write(std::vector<uint8_t> bytes);
  // Copies queued bytes into p. Returns as soon as something was copied and
  // the queue runs dry; waits while nothing is queued and the buffer is
  // open; base::eof_error() once closed and drained.
  base::Result<size_t> Read(std::span<uint8_t> p);
  // No more payloads will come; wakes the reader.
  void Close();
  // Bytes queued and not yet read.
  size_t queued() const;
  size_t limit() const { return limit_; }

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::vector<uint8_t>> elements_ GUARDED_BY(mu_);
  size_t head_offset_ GUARDED_BY(mu_) = 0;  // bytes read from the front element
  size_t queued_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool overrun_ GUARDED_BY(mu_) = false;
  const size_t limit_;
};

}  // namespace ravelline

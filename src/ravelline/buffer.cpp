#include "ravelline/buffer.h"

#include <algorithm>
#include <cstring>

namespace ravelline {

bool Buffer::Write(std::vector<uint8_t> bytes) {
  base::MutexLock lock(mu_);
  if (closed_) return true;
  if (bytes.size() > limit_ - queued_) {
    overrun_ = closed_ = true;
    elements_.clear();
    head_offset_ = queued_ = 0;
    cv_.notify_all();
    return false;
  }
  queued_ += bytes.size();
  elements_.push_back(std::move(bytes));
  cv_.notify_all();
  return true;
}

void Buffer::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

size_t Buffer::queued() const {
  base::MutexLock lock(mu_);
  return queued_;
}

base::Result<size_t> Buffer::Read(std::span<uint8_t> p) {
  base::MutexLock lock(mu_);
  size_t copied = 0;
  for (;;) {
    if (copied == p.size()) break;
    if (!elements_.empty()) {
      auto& front = elements_.front();
      size_t n = std::min(front.size() - head_offset_, p.size() - copied);
      if (n > 0) std::memcpy(p.data() + copied, front.data() + head_offset_, n);
      copied += n;
      head_offset_ += n;
      queued_ -= n;
      if (head_offset_ == front.size()) {
        elements_.pop_front();
        head_offset_ = 0;
      }
      continue;
    }
    if (copied > 0) break;
    if (overrun_) return base::fail("packet buffer overrun");
    if (closed_) return base::fail(base::eof_error());
    cv_.wait(lock);
  }
  return copied;
}

}  // namespace ravelline

#include "ravelline/buffer.h"

#include <algorithm>
#include <cstring>

namespace ravelline {

void Buffer::Write(std::vector<uint8_t> bytes) {
  base::MutexLock lock(mu_);
  cv_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || queued_ < limit_; });
  if (closed_) return;
  queued_ += bytes.size();
  elements_.push_back(std::move(bytes));
  cv_.notify_all();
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
    if (closed_) return base::fail(base::eof_error());
    cv_.wait(lock);
  }
  if (copied > 0) cv_.notify_all();  // room for a waiting writer
  return copied;
}

}  // namespace ravelline

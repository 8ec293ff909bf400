// Closable channels and wait groups.
//
// Channel<T>: capacity 0 hands each value over (send returns once a
// receiver took it); capacity N buffers up to N values. send on a closed
// channel returns false; recv drains buffered values, then returns nullopt
// once closed. Every operation is thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/context.h"
#include "base/mutex.h"

namespace base {

namespace internal {
template <class T>
struct ChannelProbe;
}

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full (or, unbuffered, until received). False when closed
  // before the value was accepted.
  bool send(T value) { return send_until(std::move(value), nullptr); }
  // As send, but also gives up (false) when ctx is done.
  bool send(T value, const Context& ctx) { return send_until(std::move(value), &ctx); }
  // Non-blocking: false when it would block or the channel is closed.
  bool try_send(T value) {
    MutexLock lock(mu_);
    if (closed_ || (capacity_ > 0 ? queue_.size() >= capacity_ : waiting_receivers_ <= queue_.size()))
      return false;
    offer(std::move(value));
    return true;
  }

  std::optional<T> recv() { return recv_until(nullptr, std::nullopt); }
  // Gives up (nullopt) when ctx is done.
  std::optional<T> recv(const Context& ctx) { return recv_until(&ctx, std::nullopt); }
  std::optional<T> recv_for(std::chrono::steady_clock::duration d) {
    return recv_until(nullptr, std::chrono::steady_clock::now() + d);
  }
  std::optional<T> try_recv() {
    MutexLock lock(mu_);
    if (queue_.empty()) return std::nullopt;
    return take();
  }

  void close() {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  size_t size() const {
    MutexLock lock(mu_);
    return queue_.size();
  }

 private:
  friend struct internal::ChannelProbe<T>;

  // Each value queued carries its ticket, so an unbuffered send that gives
  // up withdraws its own value wherever it stands.
  struct Offer {
    uint64_t ticket;
    T value;
  };

  uint64_t offer(T value) REQUIRES(mu_) {
    uint64_t ticket = ++last_ticket_;
    queue_.push_back(Offer{ticket, std::move(value)});
    cv_.notify_all();
    return ticket;
  }

  // REQUIRES: queue_ not empty.
  T take() REQUIRES(mu_) {
    T v = std::move(queue_.front().value);
    taken_ = queue_.front().ticket;
    queue_.pop_front();
    cv_.notify_all();
    return v;
  }

  // REQUIRES: the offer not taken.
  void withdraw(uint64_t ticket) REQUIRES(mu_) {
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Offer& o) { return o.ticket == ticket; });
    if (it != queue_.end()) queue_.erase(it);
  }

  bool send_until(T value, const Context* ctx) {
    uint64_t hook = 0;
    if (ctx) hook = ctx->on_done([this] { MutexLock l(mu_); cv_.notify_all(); });
    MutexLock lock(mu_);
    auto cancelled = [&] { return ctx && ctx->done(); };
    bool ok = false;
    if (capacity_ > 0) {
      cv_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || queue_.size() < capacity_ || cancelled(); });
      if (!closed_ && !cancelled()) {
        offer(std::move(value));
        ok = true;
      }
    } else {
      // Unbuffered: wait for a free slot, enqueue, then wait until taken.
      cv_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || queue_.empty() || cancelled(); });
      if (!closed_ && !cancelled()) {
        // Values leave in ticket order, so a later ticket taken means ours was.
        uint64_t ticket = offer(std::move(value));
        cv_.wait(lock, [&]() REQUIRES(mu_) { return taken_ >= ticket || closed_ || cancelled(); });
        if (taken_ >= ticket) {
          ok = true;
        } else {
          withdraw(ticket);  // nobody took it
        }
      }
    }
    lock.unlock();
    if (ctx && hook) ctx->remove_callback(hook);
    return ok;
  }

  std::optional<T> recv_until(const Context* ctx, std::optional<std::chrono::steady_clock::time_point> until) {
    uint64_t hook = 0;
    if (ctx) hook = ctx->on_done([this] { MutexLock l(mu_); cv_.notify_all(); });
    MutexLock lock(mu_);
    ++waiting_receivers_;
    cv_.notify_all();
    auto ready = [&]() REQUIRES(mu_) { return !queue_.empty() || closed_ || (ctx && ctx->done()); };
    if (until) {
      cv_.wait_until(lock, *until, ready);
    } else {
      cv_.wait(lock, ready);
    }
    --waiting_receivers_;
    std::optional<T> out;
    if (!queue_.empty()) out = take();
    lock.unlock();
    if (ctx && hook) ctx->remove_callback(hook);
    return out;
  }

  const size_t capacity_;
  mutable base::Mutex mu_;
  CondVar cv_;
  std::deque<Offer> queue_ GUARDED_BY(mu_);   // in ticket order
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t last_ticket_ GUARDED_BY(mu_) = 0;  // the ticket of the last value queued
  uint64_t taken_ GUARDED_BY(mu_) = 0;        // the ticket of the last value taken
  size_t waiting_receivers_ GUARDED_BY(mu_) = 0;
};

// Counts outstanding tasks; wait() blocks until the count is back to zero.
class WaitGroup {
 public:
  void add(int n = 1) {
    MutexLock lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void done() { add(-1); }
  void wait() {
    MutexLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return count_ <= 0; });
  }

 private:
  base::Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace base

// The inflated copies of one zipFS's entries, kept within a byte budget.
//
// A copy counts against the budget from the moment its inflation starts
// until the last reader lets go of it, whether the cache still holds it or
// not: the budget bounds what inflation holds in memory at once, not only
// what is cached. To make room, the least recently used copies that no
// reader holds are dropped; when that is not enough, or when an entry
// inflates too far for its compressed size, the caller streams the entry.
//
// Threading: any number of threads. A hit takes the lock shared (at most
// it stamps the copy's last use); the lock is never held while an entry is
// inflated. Two threads that miss the same entry may both inflate it; the
// copy stored first is the one both keep.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "zipfs/archive.h"

namespace zipfs {

struct CacheLimits {
  // Inflated bytes held at once: cached, being inflated, or still read.
  uint64_t max_bytes = 0;
  // An entry over kAlwaysCacheable bytes that inflates to more than this
  // many times its compressed size is not held in memory; 0: no bound.
  uint64_t max_ratio = 0;
};

// Entries this small are cached whatever their ratio.
inline constexpr uint64_t kAlwaysCacheable = 64 * 1024;

// A 32nd of physical memory, no less than 64 MiB and no more than 128 MiB;
// a ratio of 100 (text compresses 3 to 10 times, a run of zeros 1,000).
CacheLimits defaultCacheLimits();

class InflateCache {
 public:
  explicit InflateCache(CacheLimits limits);
  ~InflateCache();
  InflateCache(const InflateCache&) = delete;
  InflateCache& operator=(const InflateCache&) = delete;

  using Inflater = std::function<base::Result<std::string>()>;
  // entry's whole content, from the cache or made by inflate (which must
  // give entry.uncompressed_size bytes); nullptr when the entry is to be
  // streamed instead. inflate's error is returned and nothing is kept.
  base::Result<std::shared_ptr<const std::string>> get(const Entry& entry, const Inflater& inflate);
  // Drops every cached copy; copies still read go when their readers do.
  void clear();
  // Inflated bytes held now, cached or not.
  uint64_t bytes() const { return live_->load(); }

 private:
  struct Slot {
    Slot(uint64_t b, std::shared_ptr<const std::string> c, uint64_t now) : bytes(b), copy(std::move(c)), used(now) {}
    uint64_t bytes;  // as counted in live_
    std::shared_ptr<const std::string> copy;
    std::atomic<uint64_t> used;  // its stamp at the last use
  };
  bool worthCaching(const Entry& entry) const;
  // Counts need bytes in, dropping the least recently used unread copies
  // as needed; false when they cannot fit.
  bool reserveLocked(uint64_t need) REQUIRES(mu_);

  const CacheLimits limits_;
  // Shared with the copies, whose deleters count their bytes out.
  std::shared_ptr<std::atomic<uint64_t>> live_;
  std::atomic<uint64_t> clock_{0};  // the latest stamp given
  base::SharedMutex mu_;
  std::unordered_map<const Entry*, Slot> slots_ GUARDED_BY(mu_);
};

}  // namespace zipfs

#include "zipfs/inflate_cache.h"

#include <unistd.h>

#include <algorithm>

namespace zipfs {

CacheLimits defaultCacheLimits() {
  constexpr uint64_t kMiB = 1024 * 1024;
  long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  uint64_t physical = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
  return {std::clamp<uint64_t>(physical / 32, 64 * kMiB, 128 * kMiB), 100};
}

InflateCache::InflateCache(CacheLimits limits)
    : limits_(limits), live_(std::make_shared<std::atomic<uint64_t>>(0)) {}

InflateCache::~InflateCache() { clear(); }

bool InflateCache::worthCaching(const Entry& entry) const {
  uint64_t size = entry.uncompressed_size;
  if (size > limits_.max_bytes) return false;
  if (size <= kAlwaysCacheable) return true;
  if (limits_.max_ratio == 0) return true;
  // compressed * ratio >= size, without the product.
  return entry.compressed_size >= (size - 1) / limits_.max_ratio + 1;
}

bool InflateCache::reserveLocked(uint64_t need) {
  // Only copies no reader holds give their bytes back when dropped; see
  // first whether they would make room, so nothing is dropped in vain.
  std::vector<std::pair<uint64_t, const Entry*>> unread;
  uint64_t reclaimable = 0;
  for (const auto& [entry, slot] : slots_) {
    if (slot.copy.use_count() != 1) continue;
    unread.emplace_back(slot.used.load(std::memory_order_relaxed), entry);
    reclaimable += slot.bytes;
  }
  if (live_->load() > limits_.max_bytes - need + reclaimable) return false;
  std::sort(unread.begin(), unread.end());
  for (size_t i = 0; i < unread.size() && live_->load() + need > limits_.max_bytes; ++i) slots_.erase(unread[i].second);
  *live_ += need;
  return true;
}

base::Result<std::shared_ptr<const std::string>> InflateCache::get(const Entry& entry, const Inflater& inflate) {
  if (!worthCaching(entry)) return nullptr;
  const uint64_t need = entry.uncompressed_size;
  {
    base::ReaderLock lock(mu_);
    if (auto it = slots_.find(&entry); it != slots_.end()) {
      // Only a copy that is not already the latest used takes a new stamp,
      // so hits on one file in a row write nothing shared.
      auto& used = it->second.used;
      if (used.load(std::memory_order_relaxed) != clock_.load(std::memory_order_relaxed))
        used.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return it->second.copy;
    }
  }
  {
    base::WriterLock lock(mu_);
    if (auto it = slots_.find(&entry); it != slots_.end()) return it->second.copy;
    if (!reserveLocked(need)) return nullptr;
  }
  auto data = inflate();
  if (!data) {
    *live_ -= need;
    return base::fail(data.error());
  }
  std::shared_ptr<const std::string> copy(new std::string(std::move(*data)), [live = live_, need](const std::string* p) {
    *live -= need;
    delete p;
  });
  base::WriterLock lock(mu_);
  auto [it, added] = slots_.try_emplace(&entry, need, copy, clock_.fetch_add(1, std::memory_order_relaxed) + 1);
  return it->second.copy;
}

void InflateCache::clear() {
  base::WriterLock lock(mu_);
  slots_.clear();
}

}  // namespace zipfs

/*
 * Keeps inflated archive entries under a byte limit, most recently used first. A lookup reserves
 * the entry's declared size, inflates outside the lock and shares a copy whose deleter returns the
 * bytes. The live count thus also covers running inflations and dropped copies that readers still
 * hold.
 */
#include "util/zipfs/inflate_cache.h"

#include <unistd.h>

#include <algorithm>

namespace util::zipfs {

CacheLimits defaultCacheLimits() {
  constexpr uint64_t kMiB = 1024 * 1024;
  long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  uint64_t physical = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
  // With 1 GiB of memory the share is 32 MiB, raised to 64; 3 GiB gives 96 MiB. Unknown memory
  // counts as 0 and gets 64.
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
  uint64_t reclaimable = 0;
  for (const auto& s : lru_)
    if (s.copy.use_count() == 1) reclaimable += s.bytes;
  uint64_t live = live_->load();
  // worthCaching has ensured need <= max_bytes, so the subtraction cannot wrap.
  if (live > limits_.max_bytes - need + reclaimable) return false;
  for (auto it = lru_.end(); live_->load() + need > limits_.max_bytes && it != lru_.begin();) {
    --it;
    if (it->copy.use_count() != 1) continue;
    slots_.erase(it->entry);
    it = lru_.erase(it);
  }
  *live_ += need;
  return true;
}

base::Result<std::shared_ptr<const std::string>> InflateCache::get(const Entry& entry, const Inflater& inflate) {
  if (!worthCaching(entry)) return nullptr;
  const uint64_t need = entry.uncompressed_size;
  {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(&entry); it != slots_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->copy;
    }
    if (!reserveLocked(need)) return nullptr;
  }
  auto data = inflate();
  if (!data) {
    *live_ -= need;
    return base::fail(data.error());
  }
  // The deleter shares the counter, so a copy may outlive the cache.
  std::shared_ptr<const std::string> copy(new std::string(std::move(*data)), [live = live_, need](const std::string* p) {
    *live -= need;
    delete p;
  });
  std::lock_guard lock(mu_);
  // Another thread may have inflated the same entry meanwhile; its copy wins, and dropping ours
  // returns our reservation.
  if (auto it = slots_.find(&entry); it != slots_.end()) return it->second->copy;
  lru_.push_front({&entry, need, copy});
  slots_.emplace(&entry, lru_.begin());
  return copy;
}

void InflateCache::clear() {
  std::lock_guard lock(mu_);
  slots_.clear();
  lru_.clear();
}

}  // namespace util::zipfs

/*
 * Lends page-rounded anonymous mappings and moves each block between two maps: lent_ by address,
 * kept_ by size. take reuses a kept block or maps a new one; give keeps the block or unmaps it.
 * The mutex guards both maps and their totals, while fresh mappings are made outside it.
 */
#include "base/buffer_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>

namespace base {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

size_t page_size() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

BufferPool::BufferPool(size_t keep_bytes, size_t huge_from) : keep_bytes_(keep_bytes), huge_from_(huge_from) {}

BufferPool::~BufferPool() {
  MutexLock lock(mu_);
  assert(lent_.empty());
  unmap_kept();
}

void* BufferPool::take(size_t n) {
  // Zero counts as one byte, since mmap rejects a zero length.
  size_t size = round_up(n == 0 ? 1 : n, page_size());
  {
    MutexLock lock(mu_);
    auto it = kept_.lower_bound(size);
    // For 8 KiB a kept 16 KiB block passes (8 <= 8), a 20 KiB one does not (10 > 8).
    if (it != kept_.end() && it->first / 2 <= size) {
      void* p = it->second;
      // The block's full size is recorded, so that give later unmaps all of it.
      size = it->first;
      kept_.erase(it);
      kept_total_ -= size;
      lent_.emplace(p, size);
      lent_total_ += size;
      return p;
    }
  }
  void* p = nullptr;
  if (size >= huge_from_) {
    // Mapped with room to start on a huge-page boundary; the rest goes back.
    size_t span = size + kHugePage;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto start = reinterpret_cast<uintptr_t>(raw);
    // With 4 MiB wanted and raw at 3 MiB, the span ends at 9 MiB; the block takes 4 to 8, and 1
    // MiB is unmapped on either side.
    uintptr_t aligned = round_up(start, kHugePage);
    if (aligned > start) ::munmap(raw, aligned - start);
    if (size_t tail = start + span - (aligned + size); tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    p = reinterpret_cast<void*>(aligned);
    ::madvise(p, size, MADV_HUGEPAGE);  // a hint: without it the block works on small pages
  } else {
    p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
  }
  MutexLock lock(mu_);
  lent_.emplace(p, size);
  lent_total_ += size;
  return p;
}

void BufferPool::give(void* p) {
  if (!p) return;
  size_t size = 0;
  {
    MutexLock lock(mu_);
    auto it = lent_.find(p);
    assert(it != lent_.end());
    size = it->second;
    lent_.erase(it);
    lent_total_ -= size;
    if (uses_ > 0 && kept_total_ + size <= keep_bytes_) {
      kept_.emplace(size, p);
      kept_total_ += size;
      return;
    }
  }
  unmap(p, size);
}

BufferPool::Use::Use(BufferPool& pool) : pool_(&pool) {
  MutexLock lock(pool_->mu_);
  ++pool_->uses_;
}

BufferPool::Use::~Use() {
  MutexLock lock(pool_->mu_);
  // Uses nest by count, so kept blocks survive until the last holder ends.
  if (--pool_->uses_ == 0) pool_->unmap_kept();
}

size_t BufferPool::kept_bytes() const {
  MutexLock lock(mu_);
  return kept_total_;
}

size_t BufferPool::lent_bytes() const {
  MutexLock lock(mu_);
  return lent_total_;
}

void BufferPool::unmap(void* p, size_t size) { ::munmap(p, size); }

void BufferPool::unmap_kept() {
  for (auto& [size, p] : kept_) unmap(p, size);
  kept_.clear();
  kept_total_ = 0;
}

}  // namespace base

// Large buffers taken straight from the kernel, kept for reuse up to a
// bound while work that needs them runs, and given back when it ends.
//
// Blocks are private anonymous mappings. A block given back is kept while
// the pool is held (Use) and the bytes kept stay within keep_bytes; any
// other is unmapped at once, and the last Use to end unmaps every kept one.
// Blocks of huge_from bytes or more start on a 2 MiB boundary and are asked
// for transparent huge pages (MADV_HUGEPAGE).
//
// Threading: every operation may be called from any thread. The pool must
// outlive every block it handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace base {

class BufferPool {
 public:
  explicit BufferPool(size_t keep_bytes, size_t huge_from = size_t{2} << 20);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A block of at least n bytes: the smallest kept one that fits without
  // wasting more than half of it, else a fresh mapping. Throws
  // std::bad_alloc when the kernel gives none.
  void* take(size_t n);
  // REQUIRES: p came from take on this pool and is not given back yet.
  void give(void* p);

  // Keeps given-back blocks for reuse while alive; copies hold it again.
  class Use {
   public:
    explicit Use(BufferPool& pool);
    Use(const Use& other) : Use(*other.pool_) {}
    Use& operator=(const Use&) = delete;
    ~Use();

   private:
    BufferPool* pool_;
  };

  size_t kept_bytes() const;
  // Bytes handed out and not given back yet.
  size_t lent_bytes() const;

 private:
  void unmap(void* p, size_t size);
  void unmap_kept() REQUIRES(mu_);

  const size_t keep_bytes_;
  const size_t huge_from_;
  mutable Mutex mu_;
  std::multimap<size_t, void*> kept_ GUARDED_BY(mu_);  // by size
  std::map<void*, size_t> lent_ GUARDED_BY(mu_);       // size of each block out
  size_t kept_total_ GUARDED_BY(mu_) = 0;
  size_t lent_total_ GUARDED_BY(mu_) = 0;
  int uses_ GUARDED_BY(mu_) = 0;
};

// An allocator over a BufferPool; a default-made one allocates with new,
// so that an empty container can wait to be assigned a pooled one. The
// allocator moves with the memory. Elements are default-initialised, so a
// resize leaves new bytes as they are instead of zeroing them.
template <class T>
class PoolAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  PoolAllocator() noexcept = default;
  explicit PoolAllocator(BufferPool& pool) noexcept : pool_(&pool) {}
  template <class U>
  PoolAllocator(const PoolAllocator<U>& other) noexcept : pool_(other.pool()) {}

  T* allocate(size_t n) {
    return static_cast<T*>(pool_ ? pool_->take(n * sizeof(T)) : ::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) noexcept {
    if (pool_) pool_->give(p);
    else ::operator delete(p);
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
    else ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  BufferPool* pool() const noexcept { return pool_; }
  friend bool operator==(const PoolAllocator& a, const PoolAllocator& b) noexcept { return a.pool_ == b.pool_; }

 private:
  BufferPool* pool_ = nullptr;
};

using PooledBytes = std::vector<uint8_t, PoolAllocator<uint8_t>>;

inline std::string_view as_text(const PooledBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace base

#include "platform/system/allocator.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace platform::system {
namespace {

constexpr size_t kMapFrom = size_t{4} << 20;

std::atomic<size_t> page_size{0};  // set by tuneAllocator; 0 leaves blocks as glibc maps them

}  // namespace

void tuneAllocator() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapFrom));
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  page_size.store(static_cast<size_t>(::sysconf(_SC_PAGESIZE)), std::memory_order_relaxed);
}

}  // namespace platform::system

// Sanitizers bring their own operator new.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZORURUD_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORURUD_SANITIZED 1
#endif

#ifdef ZORURUD_SANITIZED
bool platform::system::asksForHugePages() { return false; }
#else
bool platform::system::asksForHugePages() { return true; }

// Blocks from kMapFrom up are glibc's own mappings, freshly made for each one
// and unmapped on free. Asking for huge pages before the first touch fills a
// 64 MiB buffer with 32 faults instead of 16,384, and each fault is costly
// under a hypervisor. The standard library's other forms of new and every
// delete end in this new and in free, so replacing this one is enough.
void* operator new(std::size_t n) {
  for (;;) {
    if (void* p = std::malloc(n ? n : 1)) {
      const size_t page = platform::system::page_size.load(std::memory_order_relaxed);
      if (page != 0 && n >= platform::system::kMapFrom) {
        const uintptr_t begin = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
      }
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}
#endif

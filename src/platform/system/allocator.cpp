#include "platform/system/allocator.h"

#include <limits.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace platform::system {
namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kHugePages = "glibc.malloc.hugetlb=1";
// Set across the restart: "-" when GLIBC_TUNABLES was unset, else "=" and its value.
constexpr const char* kSaved = "ZORURUD_SAVED_GLIBC_TUNABLES";

void restore(const std::string& saved) {
  if (saved.starts_with('='))
    ::setenv(kTunables, saved.c_str() + 1, 1);
  else
    ::unsetenv(kTunables);
  ::unsetenv(kSaved);
}

}  // namespace

void tuneAllocator(char** argv) {
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  if (const char* saved = ::getenv(kSaved)) {  // the restarted program
    restore(saved);
    return;
  }
  const char* current = ::getenv(kTunables);
  std::string tunables = current ? current : "";
  if (tunables.find("glibc.malloc.hugetlb") != std::string::npos) return;
  std::string saved = current ? "=" + tunables : "-";
  ::setenv(kSaved, saved.c_str(), 1);
  ::setenv(kTunables, (tunables.empty() ? std::string(kHugePages) : tunables + ":" + kHugePages).c_str(), 1);
  // The program's own path, not /proc/self/exe, so that its process keeps
  // its name.
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    ::execv(self, argv);
  }
  restore(saved);  // not restarted: go on as before
}

}  // namespace platform::system

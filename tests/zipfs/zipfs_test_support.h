// What the ZIP file system's tests share.
#pragma once

#include <cstdint>
#include <string>

namespace zipfs::testing {

// n bytes that deflate hardly at all, the same for the same seed.
inline std::string noise(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace zipfs::testing

// Byte encodings and the secure random source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

using Bytes = std::vector<uint8_t>;

inline std::string_view as_text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
// Through byte pointers, so the copy is one memmove.
inline Bytes as_bytes(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  return Bytes(p, p + s.size());
}

std::string base64_encode(std::string_view data);          // standard, padded
std::string base64url_encode(std::string_view data);       // URL-safe, unpadded
inline std::string base64_encode(const Bytes& b) { return base64_encode(as_text(b)); }
inline std::string base64url_encode(const Bytes& b) { return base64url_encode(as_text(b)); }
// Standard alphabet, padding required (Go's StdEncoding).
Result<Bytes> base64_decode(std::string_view text);
// URL-safe alphabet without padding (Go's RawURLEncoding).
Result<Bytes> base64url_decode(std::string_view text);

std::string hex_encode(std::string_view data);
inline std::string hex_encode(const Bytes& b) { return hex_encode(as_text(b)); }
Result<Bytes> hex_decode(std::string_view text);

// n bytes from the operating system's secure random source.
Result<Bytes> random_bytes(size_t n);

}  // namespace base

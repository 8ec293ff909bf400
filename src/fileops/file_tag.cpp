#include "fileops/file_tag.h"

namespace fileops {

RandomSource SecureRandom() {
  return [](size_t n) { return base::random_bytes(n); };
}

base::Result<std::string> GenerateFileTag(const RandomSource& random) {
  auto raw = random ? random(6) : base::random_bytes(6);
  if (!raw) return base::fail(raw.error());
  if (raw->size() != 6) return base::fail("random source gave " + std::to_string(raw->size()) + " bytes, not 6");
  return "%" + base::base64url_encode(*raw);
}

}  // namespace fileops

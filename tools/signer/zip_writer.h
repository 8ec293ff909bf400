// Writes ZIP archives in memory (over libzip) for bundles and test data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace signer {

struct ZipItem {
  std::string name;  // '/'-separated; a trailing '/' makes a folder entry
  std::string data;
  bool deflate = true;
  uint16_t dos_date = 0x5821;  // 2024-01-01
  uint16_t dos_time = 0;
  // When set, an extended-timestamp extra field with this modification
  // time (UNIX seconds) is written in the central directory.
  std::optional<uint32_t> unix_mtime;
  // Raw central-directory extra fields (tag, then its data) to add.
  std::vector<std::pair<uint16_t, std::string>> extra;
};

// The archive's bytes, entries in the order given.
base::Result<std::string> zipFiles(const std::vector<ZipItem>& items);

// The DOS date and time fields of a UNIX time read as UTC (two-second
// precision; times before 1980 give 1980-01-01).
std::pair<uint16_t, uint16_t> dosDateTime(int64_t unix_seconds);

}  // namespace signer

// Windows-style file attributes of host files.
//
// Linux has no attribute word; the hidden bit is kept in the extended
// attribute "user.zorurud.attributes" of the file, or, where the file system
// refuses extended attributes, in a process-wide table keyed by the file's
// real path. A name beginning with "." also reads as hidden. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace platform::system {

inline constexpr uint32_t kFileAttributeHidden = 0x2;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;

// The attributes of path (following links); fails with the system's message
// when the file cannot be looked up.
base::Result<uint32_t> GetFileAttributes(const std::string& path);
// Stores the hidden bit of attributes for path; other bits are derived from
// the file itself and ignored here.
base::Status SetFileAttributes(const std::string& path, uint32_t attributes);

}  // namespace platform::system

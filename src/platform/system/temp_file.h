// Temporary files created exclusively.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/paths/paths.h"  // TempDir

namespace platform::system {

struct TempFile {
  int fd = -1;
  std::string path;
};

// Creates a new file in dir (TempDir() when empty) named by pattern with its
// last "*" replaced by a random decimal number (appended when there is no
// "*"): O_CREAT|O_EXCL, mode 0600, close-on-exec. An existing file is never
// reused. The caller closes fd and removes the file.
base::Result<TempFile> CreateTempFile(const std::string& dir, const std::string& pattern);

// Writes all of data through f.fd, retrying interrupted writes; the error
// reads "write PATH: reason".
base::Status WriteTempFile(const TempFile& f, std::string_view data);

}  // namespace platform::system

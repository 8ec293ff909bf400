// Writing whole files, with the system's reason in every error
// ("open PATH: No such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct FileWriteOptions {
  bool exclusive = false;  // the file must not exist yet
  bool truncate = true;    // replace what an existing file held
  bool create = true;
  unsigned mode = 0644;    // permission bits of a new file
};

// Writes data to path, retrying interrupted writes, and closes it.
Status write_file(const std::string& path, std::string_view data, const FileWriteOptions& options = {});

// "op PATH: reason" for errno value err.
std::string errno_text(std::string_view op, const std::string& path, int err);

}  // namespace base

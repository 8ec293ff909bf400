// Writing whole files, with the system's reason in every error
// ("open PATH: No such file or directory").
#pragma once

#include <cstdint>
#include <functional>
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

// Fills a buffer of size bytes and returns how many it wrote; 0 at the end.
using ReadFunction = std::function<Result<size_t>(char* buffer, size_t size)>;

// Writes what read gives until its end to path, in pieces, and closes it;
// the number of bytes written. A failure of read is returned as it is (the
// file keeps what was written: the caller removes it).
Result<uint64_t> write_file_from(const std::string& path, const ReadFunction& read,
                                 const FileWriteOptions& options = {});

// Makes path and every missing parent with the given permission bits
// (less the umask), as mkdir -p does; folders that exist keep their mode.
// Fails with "mkdir PATH: reason", or ": not a directory" where something
// else stands in the way.
Status make_directories(const std::string& path, unsigned mode);

// "op PATH: reason" for errno value err.
std::string errno_text(std::string_view op, const std::string& path, int err);

}  // namespace base

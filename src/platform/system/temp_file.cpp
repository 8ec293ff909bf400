/*
 * Creates files under random names and writes to them in full. An exclusive open decides whether a
 * name is free, so there is no gap between checking and creating; only a name already taken leads
 * to another try.
 */
#include "platform/system/temp_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "platform/paths/paths.h"

namespace platform::system {

using paths::TempDir;

base::Result<TempFile> CreateTempFile(const std::string& dir, const std::string& pattern) {
  std::string folder = dir.empty() ? TempDir() : dir;
  std::string prefix = pattern, suffix;
  // "a*b*.log" splits into "a*b" and ".log"; "job" has no star and becomes the prefix alone.
  if (auto star = pattern.rfind('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  if (!folder.empty() && folder.back() != '/') folder += '/';
  for (int attempt = 0; attempt < 10000; ++attempt) {
    TRY_ASSIGN(base::Bytes r, base::random_bytes(4));
    // The first byte is the highest: 0, 0, 1, 2 gives 258, so "job*.txt" becomes "job258.txt".
    uint32_t n = (uint32_t(r[0]) << 24) | (uint32_t(r[1]) << 16) | (uint32_t(r[2]) << 8) | r[3];
    std::string path = folder + prefix + std::to_string(n) + suffix;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile{fd, path};
    if (errno == EEXIST) continue;
    return base::fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  return base::fail(fmt::format("open {}{}*{}: too many existing files", folder, prefix, suffix));
}

base::Status WriteTempFile(const TempFile& f, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data; the loop goes on with the rest.
    ssize_t n = ::write(f.fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errno_text("write", f.path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace platform::system

#include "base/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace base {

std::string errno_text(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

Status write_file(const std::string& path, std::string_view data, const FileWriteOptions& options) {
  int flags = O_WRONLY | O_CLOEXEC;
  if (options.create) flags |= O_CREAT;
  if (options.exclusive) flags |= O_EXCL;
  if (options.truncate) flags |= O_TRUNC;
  int fd = ::open(path.c_str(), flags, options.mode);
  if (fd < 0) return fail(errno_text("open", path, errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errno_text("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(errno_text("close", path, errno));
  return {};
}

}  // namespace base

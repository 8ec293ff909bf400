#include "base/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace base {

std::string errno_text(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

Status make_directories(const std::string& path, unsigned mode) {
  std::filesystem::path so_far;
  for (const auto& part : std::filesystem::path(path)) {
    so_far /= part;
    if (so_far.empty() || so_far == so_far.root_path()) continue;
    if (::mkdir(so_far.c_str(), mode) != 0 && errno != EEXIST) return fail(errno_text("mkdir", so_far.string(), errno));
    struct stat st {};
    if (::stat(so_far.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail("mkdir " + so_far.string() + ": not a directory");
  }
  return {};
}

namespace {

Result<int> open_for_writing(const std::string& path, const FileWriteOptions& options) {
  int flags = O_WRONLY | O_CLOEXEC;
  if (options.create) flags |= O_CREAT;
  if (options.exclusive) flags |= O_EXCL;
  if (options.truncate) flags |= O_TRUNC;
  int fd = ::open(path.c_str(), flags, options.mode);
  if (fd < 0) return fail(errno_text("open", path, errno));
  return fd;
}

Status write_all(int fd, const std::string& path, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status close_written(int fd, const std::string& path, Status written) {
  if (!written) {
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0) return fail(errno_text("close", path, errno));
  return {};
}

}  // namespace

Status write_file(const std::string& path, std::string_view data, const FileWriteOptions& options) {
  TRY_ASSIGN(int fd, open_for_writing(path, options));
  return close_written(fd, path, write_all(fd, path, data));
}

Result<uint64_t> write_file_from(const std::string& path, const ReadFunction& read, const FileWriteOptions& options) {
  TRY_ASSIGN(int fd, open_for_writing(path, options));
  std::string buffer(1 << 16, '\0');
  uint64_t total = 0;
  Status st;
  for (;;) {
    auto n = read(buffer.data(), buffer.size());
    if (!n) {
      st = fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (st = write_all(fd, path, std::string_view(buffer.data(), *n)); !st) break;
    total += *n;
  }
  TRY(close_written(fd, path, std::move(st)));
  return total;
}

}  // namespace base

/*
 * Opens a bundle file and feeds it to a request body piece by piece, reporting progress.
 * openBodyFile accepts only regular files and hands the descriptor to a FileBody, whose read
 * advances the count and then calls report.
 */
#include "mainapp/bundle_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mainapp {

FileBody::FileBody(int fd, uint64_t size, Progress progress) : fd_(fd), size_(size), progress_(std::move(progress)) {}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

void FileBody::report(bool at_end) {
  if (!progress_ || finished_) return;
  // 50,000,000 bytes give a step of 500,000; 1 GiB would give 10,737,418 and is cut to 4,194,304;
  // under 100 bytes the step is 1, not 0.
  uint64_t step = std::clamp<uint64_t>(size_ / 100, 1, uint64_t{4} << 20);
  if (!at_end && done_ - reported_ < step) return;
  reported_ = done_;
  finished_ = at_end;
  // Keeps total from falling below done when the file grows during the read.
  progress_(done_, std::max(size_, done_));
}

base::Result<size_t> FileBody::read(char* buffer, size_t size) {
  // A known size over the limit fails before any byte is read; the later check catches a file that
  // has grown.
  if (limit() > 0 && size_ > limit()) return base::fail(base::http::body_too_large_error());
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(std::string("read: ") + std::strerror(errno));
    if (limit() > 0 && done_ + static_cast<uint64_t>(n) > limit()) {
      return base::fail(base::http::body_too_large_error());
    }
    done_ += static_cast<uint64_t>(n);
    report(n == 0);
    return static_cast<size_t>(n);
  }
}

base::Result<std::shared_ptr<FileBody>> openBodyFile(const std::string& path, FileBody::Progress progress) {
  // Opened without blocking, so that a FIFO cannot hold the window's task
  // before it is found not to be a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::fail("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::fail("stat " + path + ": " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::fail(path + " is not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::make_shared<FileBody>(fd, static_cast<uint64_t>(st.st_size), std::move(progress));
}

}  // namespace mainapp

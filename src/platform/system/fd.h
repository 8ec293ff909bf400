// An owned file descriptor, closed when its holder goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace platform::system {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Hands the descriptor on; the holder no longer closes it.
  int release() { return std::exchange(fd, -1); }
};

}  // namespace platform::system

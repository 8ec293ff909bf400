#include "base/log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace base::log {
namespace {

std::mutex g_mutex;
int g_fd = -1;  // -1: standard error
void (*g_sink)(std::string_view, void*) = nullptr;
void* g_sink_ctx = nullptr;

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void write(std::string_view message) {
  std::string line = stamp();
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(g_mutex);
  if (g_sink) {
    g_sink(line, g_sink_ctx);
    return;
  }
  write_all(g_fd >= 0 ? g_fd : STDERR_FILENO, line);
}

void print_stdout(std::string_view text) { write_all(STDOUT_FILENO, text); }

bool open_file(const std::string& path, std::string* error_text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error_text) *error_text = std::string("open ") + path + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard lock(g_mutex);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = fd;
  return true;
}

void to_stderr() {
  std::lock_guard lock(g_mutex);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
}

void flush() {
  std::lock_guard lock(g_mutex);
  if (g_fd >= 0) ::fsync(g_fd);
}

void capture(void (*sink)(std::string_view, void*), void* ctx) {
  std::lock_guard lock(g_mutex);
  g_sink = sink;
  g_sink_ctx = ctx;
}

}  // namespace base::log

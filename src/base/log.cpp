#include "base/log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace base::log {
namespace {

// The log file and its rotation; every field guarded by g_mutex.
struct LogFile {
  int fd = -1;  // -1: standard error
  std::string path;
  FileLimits limits;
  uint64_t size = 0;       // bytes in the file, as far as this process wrote them
  uint64_t rotate_at = 0;  // the size past which the next rotation is tried
};

Mutex g_mutex;
LogFile g_file GUARDED_BY(g_mutex);
void (*g_sink)(std::string_view, void*) GUARDED_BY(g_mutex) = nullptr;
void* g_sink_ctx GUARDED_BY(g_mutex) = nullptr;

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

std::string old_name(const std::string& path, int n) { return path + "." + std::to_string(n); }

// Moves the file to "<path>.1" (the older ones one number up, the oldest
// dropped) and starts a new one; with keep 0 the file starts over. Returns
// the failure's text, empty on success; on failure the file in use stays.
std::string rotate(LogFile& f) {
  if (f.limits.keep <= 0) {
    if (::ftruncate(f.fd, 0) != 0) return std::string("truncate: ") + std::strerror(errno);
    return {};
  }
  for (int n = f.limits.keep - 1; n >= 1; --n) {
    if (::rename(old_name(f.path, n).c_str(), old_name(f.path, n + 1).c_str()) != 0 && errno != ENOENT)
      return "rename " + old_name(f.path, n) + ": " + std::strerror(errno);
  }
  std::string first = old_name(f.path, 1);
  if (::rename(f.path.c_str(), first.c_str()) != 0) return "rename " + f.path + ": " + std::strerror(errno);
  int fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::string reason = "open " + f.path + ": " + std::strerror(errno);
    (void)::rename(first.c_str(), f.path.c_str());  // the file in use keeps its name
    return reason;
  }
  ::close(f.fd);
  f.fd = fd;
  return {};
}

// Writes one line to the file, rotating first when the line would take the
// file past its limit. A failed rotation is noted in the file and tried
// again once another limit's worth has been written.
void write_file(LogFile& f, std::string_view line) {
  if (f.limits.max_bytes > 0 && f.size > 0 && f.size + line.size() > f.rotate_at) {
    std::string failure = rotate(f);
    if (failure.empty()) {
      f.size = 0;
      f.rotate_at = f.limits.max_bytes;
    } else {
      std::string note = stamp() + "log rotation failed: " + failure + "\n";
      write_all(f.fd, note);
      f.size += note.size();
      f.rotate_at = f.size + f.limits.max_bytes;
    }
  }
  write_all(f.fd, line);
  f.size += line.size();
}

}  // namespace

void write(std::string_view message) {
  std::string line = stamp();
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  MutexLock lock(g_mutex);
  if (g_sink) {
    g_sink(line, g_sink_ctx);
    return;
  }
  if (g_file.fd < 0) {
    write_all(STDERR_FILENO, line);
    return;
  }
  write_file(g_file, line);
}

void print_stdout(std::string_view text) { write_all(STDOUT_FILENO, text); }

bool open_file(const std::string& path, std::string* error_text, FileLimits limits) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error_text) *error_text = std::string("open ") + path + ": " + std::strerror(errno);
    return false;
  }
  // A file left by an earlier run counts towards its limit.
  struct stat st {};
  uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  MutexLock lock(g_mutex);
  if (g_file.fd >= 0) ::close(g_file.fd);
  g_file = LogFile{fd, path, limits, size, limits.max_bytes};
  return true;
}

void to_stderr() {
  MutexLock lock(g_mutex);
  if (g_file.fd >= 0) ::close(g_file.fd);
  g_file = LogFile{};
}

void flush() {
  MutexLock lock(g_mutex);
  if (g_file.fd >= 0) ::fsync(g_file.fd);
}

void capture(void (*sink)(std::string_view, void*), void* ctx) {
  MutexLock lock(g_mutex);
  g_sink = sink;
  g_sink_ctx = ctx;
}

AsyncWriter::AsyncWriter(Limits limits) : limits_(limits) {}

AsyncWriter::~AsyncWriter() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void AsyncWriter::post(std::function<void()> job, size_t bytes) {
  {
    MutexLock lock(mu_);
    // The newest job always gets in, even alone past the byte limit.
    while (!queue_.empty() &&
           (queue_.size() >= limits_.max_jobs || queued_bytes_ + bytes > limits_.max_bytes)) {
      queued_bytes_ -= queue_.front().bytes;
      queue_.pop_front();
      ++dropped_;
      ++done_;
    }
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        worker_ = std::thread();
      }
    }
    if (worker_.joinable()) {
      queue_.push_back({std::move(job), bytes});
      queued_bytes_ += bytes;
      ++posted_;
      wake_.notify_one();
      return;
    }
  }
  job();  // no thread: the caller writes the line itself
}

void AsyncWriter::drain() {
  MutexLock lock(mu_);
  const uint64_t target = posted_;
  ran_.wait(lock, [&]() REQUIRES(mu_) { return done_ >= target; });
}

uint64_t AsyncWriter::dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

void AsyncWriter::run() {
  MutexLock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left to write
    Job job = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= job.bytes;
    lock.unlock();
    job.run();
    job.run = nullptr;  // what the job holds goes before the count says so
    lock.lock();
    ++done_;
    ran_.notify_all();
  }
}

}  // namespace base::log

// The launcher's process-wide text log: one "YYYY/MM/DD HH:MM:SS message"
// line per call, local time, a line end added unless the message has one.
// Writes to standard error until an output file is set. Thread-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/mutex.h"

namespace base::log {

void write(std::string_view message);

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  write(fmt::format(f, std::forward<Args>(args)...));
}

// Writes text to standard output with one unbuffered write: lines written
// by parallel requests never interleave, and no lock is shared between
// threads (the console lines of every request go through here).
void print_stdout(std::string_view text);

// How large the log file grows. A line that would take it past max_bytes
// first moves it to "<path>.1" (the older ones to "<path>.2" up to
// "<path>.<keep>", the oldest dropped) and starts a new file; keep 0 starts
// the file over. max_bytes 0: no limit. A rotation that fails leaves the
// file in use, notes why in it and is tried again max_bytes later.
struct FileLimits {
  uint64_t max_bytes = 10 * 1024 * 1024;
  int keep = 3;
};

// Sends the log to the file (appending); false when it cannot be opened.
// On failure error_text receives the system's reason. What the file holds
// already counts towards its limit.
bool open_file(const std::string& path, std::string* error_text, FileLimits limits = {});
// Back to standard error (closing any open file).
void to_stderr();
// Flushes buffered output; called before the process exits.
void flush();

// Lines go to a caller-supplied sink instead (tests).
void capture(void (*sink)(std::string_view line, void* ctx), void* ctx);

// The back end of loggers whose callers must never wait on an output: jobs
// (each formats and writes one line) run in order on one thread through a
// bounded queue. When a job would take the queue past a limit, the oldest
// waiting jobs are dropped and counted, so a slow or stuck output costs
// lines, never the caller's time or unbounded memory. The thread starts
// with the first job and lives as long as the writer.
// Threading: post from any thread, also from a job; drain and the
// destructor not from a job (they wait for the jobs).
class AsyncWriter {
 public:
  struct Limits {
    size_t max_jobs = 4096;      // waiting jobs
    size_t max_bytes = 8 << 20;  // text the waiting jobs hold
  };

  explicit AsyncWriter(Limits limits);
  AsyncWriter() : AsyncWriter(Limits{}) {}
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;
  // Runs what is queued, then ends the thread.
  ~AsyncWriter();

  // Queues job; bytes is the size of the text it holds. Never blocks. When
  // no thread can be started the job runs on the caller.
  void post(std::function<void()> job, size_t bytes);
  // Waits until every job posted before the call has run or was dropped.
  void drain();
  // Jobs dropped so far.
  uint64_t dropped() const;

 private:
  struct Job {
    std::function<void()> run;
    size_t bytes;
  };
  void run();

  const Limits limits_;
  mutable Mutex mu_;
  CondVar wake_;                        // a job or the end
  CondVar ran_;                         // a job has run
  std::deque<Job> queue_ GUARDED_BY(mu_);
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  uint64_t posted_ GUARDED_BY(mu_) = 0;
  uint64_t done_ GUARDED_BY(mu_) = 0;   // run or dropped
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread worker_ GUARDED_BY(mu_);  // started by the first post, joined by the destructor
};

}  // namespace base::log

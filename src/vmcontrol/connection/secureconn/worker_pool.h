// The request workers of one connection, which also do its reading.
//
// Workers take turns reading: the one that reads a request hands the
// reading on (to an idle worker, else a new thread) and handles the
// request itself, so a request runs on the thread that read it. At most
// limits.Workers requests run at once; a request read while all are busy
// waits in a queue of limits.QueuedRequests (QueuedBytes), taken first in,
// first out by workers as they finish; while that queue is full the reader
// waits for room, which holds the peer back. Every request read is run,
// also after reading ended. A request whose thread cannot be started goes
// to the refuse callback. At most four workers wait idle.
//
// Threading: every operation may be called from any thread. The callbacks
// run on worker threads: read on the one reading, run on one per request.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <thread>

#include "agentcore/connection/limits.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "vmcontrol/connection/pending.h"
#include "vmcontrol/connection/request.h"

namespace vmcontrol::connection::secureconn {

class WorkerPool {
 public:
  // Reads one message: a request to run, nothing (the message was dealt
  // with), or the error that ends reading.
  using Reader = std::function<base::Result<std::optional<Request>>()>;
  using Runner = std::function<void(Request&)>;
  // Answers a request that found no thread; must not wait.
  using Refuser = std::function<void(const Request&, const base::Error&)>;

  // limits.Workers below 1 counts as 1.
  WorkerPool(const agentcore::connection::ConnLimits& limits, agentcore::connection::ThreadStarter start_thread,
             Reader read, Runner run, Refuser refuse);
  ~WorkerPool();

  // Starts the first worker, which reads. When it cannot start, reading
  // ends at once with "cannot start a worker: <reason>".
  void Start();
  // Waits until reading ends and returns what ended it (once).
  base::Error WaitReadEnd();
  // Whether the calling thread is reading now; a worker of this pool.
  bool OnReader() const { return std::this_thread::get_id() == readerThread_.load(); }
  bool OnWorker() const;
  // Idle workers leave; Join waits for every worker.
  void Close();
  void Join() { tasks_.join_all(); }

 private:
  static constexpr size_t kIdleWorkers = 4;

  void start_worker();
  void worker_loop(bool reading);
  // Reads until this worker is to run a request (returned) or reading ends.
  std::optional<Request> read_loop();
  // True when the calling worker is to run request; otherwise it waits in
  // the queue or was refused.
  bool hand_off(Request& request);

  const agentcore::connection::ConnLimits limits_;
  const agentcore::connection::ThreadStarter startThread_;
  const Reader read_;
  const Runner run_;
  const Refuser refuse_;
  std::atomic<std::thread::id> readerThread_{};  // the worker reading now, if any
  base::Mutex mu_;
  base::CondVar workCv_;                       // idle workers
  base::CondVar roomCv_;                       // the reader, for room in pending_
  base::CondVar readEndCv_;                    // WaitReadEnd
  bool readerWanted_ GUARDED_BY(mu_) = false;  // the next idle worker reads
  size_t idleWorkers_ GUARDED_BY(mu_) = 0;
  size_t busy_ GUARDED_BY(mu_) = 0;            // workers running a request
  PendingRequests pending_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool readEnded_ GUARDED_BY(mu_) = false;
  base::Error readError_ GUARDED_BY(mu_);      // what ended reading
  base::TaskGroup tasks_;                      // last: joined before the rest goes
};

}  // namespace vmcontrol::connection::secureconn

#include "vmcontrol/connection/secureconn/worker_pool.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>


namespace vmcontrol::connection::secureconn {

using agentcore::connection::ConnLimits;
using agentcore::connection::StartThread;
using agentcore::connection::ThreadStarter;

namespace {

// The pool whose worker runs on this thread, if any.
thread_local const WorkerPool* tl_worker = nullptr;

ConnLimits at_least_one_worker(ConnLimits l) {
  l.Workers = std::max<size_t>(l.Workers, 1);
  return l;
}

}  // namespace

WorkerPool::WorkerPool(const ConnLimits& limits, ThreadStarter start_thread, Reader read, Runner run,
                       Refuser refuse)
    : limits_(at_least_one_worker(limits)),
      startThread_(std::move(start_thread)),
      read_(std::move(read)),
      run_(std::move(run)),
      refuse_(std::move(refuse)),
      pending_(limits_) {}

WorkerPool::~WorkerPool() { tasks_.join_all(); }

bool WorkerPool::OnWorker() const { return tl_worker == this; }

void WorkerPool::Start() {
  try {
    start_worker();
  } catch (const std::system_error& e) {
    base::MutexLock lock(mu_);
    readError_ = base::Error(fmt::format("cannot start a worker: {}", e.what()));
    readEnded_ = true;
  }
}

base::Error WorkerPool::WaitReadEnd() {
  base::MutexLock lock(mu_);
  readEndCv_.wait(lock, [&]() REQUIRES(mu_) { return readEnded_; });
  return std::move(readError_);
}

void WorkerPool::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  workCv_.notify_all();
}

void WorkerPool::start_worker() {
  StartThread(startThread_, tasks_, [this] { worker_loop(true); });
}

bool WorkerPool::hand_off(Request& request) {
  base::MutexLock lock(mu_);
  // Waiting requests exist only while every worker is busy (workers take
  // them before they leave), so a free worker means none waits.
  while (busy_ >= limits_.Workers) {
    if (pending_.HasRoom(request)) {
      pending_.Push(std::move(request));
      return false;
    }
    // No more fit: this thread stops reading until a worker takes one or
    // leaves.
    roomCv_.wait(lock);
  }
  ++busy_;
  // Cleared before the next reader can start and mark itself.
  readerThread_.store(std::thread::id());
  if (idleWorkers_ > 0) {
    readerWanted_ = true;
    lock.unlock();
    // Woken outside the lock, so the woken worker does not wait for it.
    workCv_.notify_one();
    return true;
  }
  lock.unlock();
  try {
    start_worker();
    return true;
  } catch (const std::system_error& e) {
    readerThread_.store(std::this_thread::get_id());
    lock.lock();
    --busy_;
    lock.unlock();
    refuse_(request, RequestNotStarted(request.Type, e.what()));
    return false;
  }
}

void WorkerPool::worker_loop(bool reading) {
  tl_worker = this;
  for (;;) {
    std::optional<Request> job;
    if (reading) job = read_loop();
    // Waiting requests come before going idle, so none is left behind.
    while (job) {
      run_(*job);
      job.reset();
      base::MutexLock lock(mu_);
      job = pending_.Pop();
      if (!job) --busy_;
      roomCv_.notify_all();
    }
    base::MutexLock lock(mu_);
    if (closed_ || readEnded_ || idleWorkers_ >= kIdleWorkers) break;
    ++idleWorkers_;
    workCv_.wait(lock, [&]() REQUIRES(mu_) { return readerWanted_ || closed_; });
    --idleWorkers_;
    reading = readerWanted_ && !closed_;
    if (!reading) break;
    readerWanted_ = false;
  }
  tl_worker = nullptr;
}

std::optional<Request> WorkerPool::read_loop() {
  readerThread_.store(std::this_thread::get_id());
  for (;;) {
    auto in = read_();
    if (!in) {
      readerThread_.store(std::thread::id());
      base::MutexLock lock(mu_);
      readError_ = std::move(in.error());
      readEnded_ = true;
      readEndCv_.notify_all();
      return std::nullopt;
    }
    // Run here while another worker reads on, or queued (or refused)
    // while this one reads on.
    if (*in && hand_off(**in)) return std::move(*in);
  }
}

}  // namespace vmcontrol::connection::secureconn

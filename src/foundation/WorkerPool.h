// Threads that run queued closures in order, at most `width` at a time.
// Threads are started on demand and end after a quiet spell, so an idle
// queue costs no thread. Serial queues, concurrent queues and operation
// queues are built on it.
//
// Lock: `mu_` guards every field below it; closures run without it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/DispatchQueue.h"
#include "foundation/RankedMutex.h"

namespace korimo {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  static std::shared_ptr<WorkerPool> make(std::string label, std::size_t width);
  ~WorkerPool();

  // Queues a closure. After shutdown() it is dropped (and logged).
  void submit(Task task);

  // Changes how many closures may run at once (at least 1).
  void setWidth(std::size_t width);
  std::size_t width() const;

  // True on a thread of this pool while it runs a closure.
  bool isCurrentThreadWorker() const;

  // Stops taking closures; what is queued still runs. Waits (at most
  // `timeout` of real time) for the threads to end, except when called from
  // one of them, which cannot wait for itself.
  void shutdown(std::chrono::milliseconds timeout);

  const std::string& label() const { return label_; }

 private:
  WorkerPool(std::string label, std::size_t width);
  void startThreadIfNeeded();  // caller holds mu_
  void workerLoop();

  const std::string label_;
  mutable RankedMutex mu_{lockRank::workerPool, "WorkerPool::mu_"};
  std::condition_variable_any workAvailable_;
  std::condition_variable_any threadsGone_;
  // protects the following
  std::deque<Task> tasks_;
  std::size_t width_;
  std::size_t threads_ = 0;   // live worker threads
  std::size_t idle_ = 0;      // of those, waiting for work
  std::size_t running_ = 0;   // closures running now
  bool closed_ = false;
};

}  // namespace korimo

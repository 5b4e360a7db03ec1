// A named queue of operations that runs up to `maxConcurrentOperationCount`
// of them at once, started in the order they were added. It keeps every
// operation until it has finished, so callers can count them and look at
// their order (an upload, for example, transfers only while it is among the
// first few of its queue).
//
// Lock: State::mu guards the list of operations; operations run without it. Safe to use
// from any thread, including from an operation of the same queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Operation.h"
#include "foundation/WorkerPool.h"

namespace korimo {

class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
 public:
  static std::shared_ptr<OperationQueue> make(std::string name, std::size_t width);
  // Cancels what has not started, lets running operations end (waiting at
  // most 5 s unless called from one of them).
  ~OperationQueue();

  const std::string& name() const { return pool_->label(); }

  void addOperation(std::shared_ptr<Operation> op);
  // Convenience: a baseOperation running `block`; answers it.
  std::shared_ptr<Operation> addOperation(std::function<void()> block);

  // Operations added and not finished yet, in the order they were added.
  std::vector<std::shared_ptr<Operation>> operations() const;
  std::size_t operationCount() const;

  // Index of `op` among operations(), or -1 when it is not (or no longer) there.
  long indexOfOperation(const Operation* op) const;

  void cancelAllOperations();

  // Called (on the worker thread, no lock held) each time an operation has
  // left the queue. Set once, before the first operation is added.
  void setFinishedHook(std::function<void()> hook);

  // Waits at most `timeout` (process clock); answers whether the queue is empty.
  bool waitUntilAllOperationsAreFinished(std::chrono::nanoseconds timeout) const;

  std::size_t maxConcurrentOperationCount() const { return pool_->width(); }
  void setMaxConcurrentOperationCount(std::size_t width) { pool_->setWidth(width); }

  // True on a thread that is running an operation of this queue.
  bool isCurrent() const { return pool_->isCurrentThreadWorker(); }

 private:
  struct State;
  OperationQueue(std::string name, std::size_t width);

  std::shared_ptr<WorkerPool> pool_;
  // The list of operations, shared with the closures queued on the pool so
  // that they outlive the queue object.
  std::shared_ptr<State> state_;
};

}  // namespace korimo

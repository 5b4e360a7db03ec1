// A unit of work for an OperationQueue. An operation runs once; it can be
// cancelled before or while it runs (a running one checks isCancelled()
// itself). Held by shared_ptr; the queue keeps it until it has finished.
//
// Lock: `mu_` guards the state flags; main() runs without it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/RankedMutex.h"

namespace korimo {

class OperationQueue;

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  Operation() = default;
  virtual ~Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  void cancel() { cancelled_.store(true); }
  bool isCancelled() const { return cancelled_.load(); }
  bool isExecuting() const;
  bool isFinished() const;

  // Waits at most `timeout` (process clock) for the end of the operation;
  // answers whether it has finished.
  bool waitUntilFinished(std::chrono::nanoseconds timeout) const;

  // A free name for logs and for finding an operation in a queue snapshot.
  std::string name;

 protected:
  // The work. Called exactly once by the queue, even when the operation was
  // cancelled before it started, so that it can release what it holds; an
  // override checks isCancelled() first.
  virtual void main() = 0;

 private:
  friend class OperationQueue;
  void run();

  std::atomic<bool> cancelled_{false};
  bool taken_ = false;  // started by its queue; guarded by the queue's lock
  mutable RankedMutex mu_{lockRank::queue, "Operation::mu_"};
  mutable std::condition_variable_any finishedCv_;
  // protects the following
  bool executing_ = false;
  bool finished_ = false;
};

// An operation that runs one closure, unless it was cancelled before it
// started. The closure, and all it captured, is released once main() has run.
class baseOperation : public Operation {
 public:
  explicit baseOperation(std::function<void()> block) : _block(std::move(block)) {}

  static std::shared_ptr<baseOperation> make(std::function<void()> block) {
    return std::make_shared<baseOperation>(std::move(block));
  }

 protected:
  void main() override;

 private:
  std::function<void()> _block;
};

}  // namespace korimo

// A dispatch queue whose closures run on a WorkerPool of a given width:
// width 1 is a serial queue, more is a concurrent one. Safe to use from any
// thread.
#pragma once

#include <memory>
#include <string>

#include "foundation/DispatchQueue.h"
#include "foundation/WorkerPool.h"

namespace korimo {

class PooledQueue : public DispatchQueue {
 public:
  // Runs what is still queued, then ends its threads (waiting at most 5 s
  // unless called from the queue itself).
  ~PooledQueue() override;

  void async(Task task) override;
  const std::string& label() const override { return pool_->label(); }
  bool isCurrent() const override { return pool_->isCurrentThreadWorker(); }

 protected:
  PooledQueue(std::string label, std::size_t width);

 private:
  std::shared_ptr<WorkerPool> pool_;
};

// Runs its closures one at a time, in the order they came.
class SerialQueue final : public PooledQueue {
 public:
  static std::shared_ptr<SerialQueue> make(std::string label) {
    return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label)));
  }

 private:
  explicit SerialQueue(std::string label) : PooledQueue(std::move(label), 1) {}
};

// Runs up to `width` of its closures at once, started in the order they came.
class ConcurrentQueue final : public PooledQueue {
 public:
  static std::shared_ptr<ConcurrentQueue> make(std::string label, std::size_t width) {
    return std::shared_ptr<ConcurrentQueue>(new ConcurrentQueue(std::move(label), width));
  }

 private:
  ConcurrentQueue(std::string label, std::size_t width) : PooledQueue(std::move(label), width) {}
};

}  // namespace korimo

// Where deferred work runs. A queue takes closures and runs them on threads
// of its own: a serial queue one at a time in order, a concurrent queue
// several at once. Every queue is held by shared_ptr; closures already queued
// keep running after the last owner lets go.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "foundation/Clock.h"

namespace korimo {

using Task = std::function<void()>;

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  virtual ~DispatchQueue() = default;

  // Queues `task`; never blocks. Thread-safe.
  virtual void async(Task task) = 0;

  // The queue's name, for logs and thread names.
  virtual const std::string& label() const = 0;

  // True when the calling thread is running a task of this queue.
  virtual bool isCurrent() const = 0;

  // Queues `task` once `delay` of the process clock has passed.
  void asyncAfter(std::chrono::nanoseconds delay, Task task);

  // Runs `task` on this queue and waits for it at most `timeout` (process
  // clock). Answers whether it finished in time; a late task still runs.
  // Called from a task of this very queue, it runs `task` at once instead.
  bool sync(Task task, std::chrono::nanoseconds timeout);
};

// The global default-priority concurrent queue (account requests, folder jobs).
std::shared_ptr<DispatchQueue> globalQueue();

}  // namespace korimo

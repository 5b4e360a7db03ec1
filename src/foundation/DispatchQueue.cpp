/*
 * Builds the delayed and the waiting form of queuing on top of async(), which each kind of queue
 * supplies, and holds the process-wide concurrent queue.
 */
#include "foundation/DispatchQueue.h"

#include <condition_variable>
#include <mutex>

#include "foundation/PooledQueue.h"
#include "foundation/RankedMutex.h"
#include "foundation/TimerService.h"

namespace korimo {

void DispatchQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
  std::weak_ptr<DispatchQueue> weak = weak_from_this();
  auto deadline = Clock::shared().now() + std::chrono::duration_cast<Time::duration>(delay);
  // The queue is held strongly until the deadline, as a queued closure would.
  auto self = shared_from_this();
  TimerService::shared().schedule(deadline, [self, task = std::move(task)]() mutable {
    self->async(std::move(task));
  });
}

bool DispatchQueue::sync(Task task, std::chrono::nanoseconds timeout) {
  // Waiting here would block the thread that a serial queue needs to run the task.
  if (isCurrent()) {
    task();
    return true;
  }
  struct Done {
    RankedMutex mu{lockRank::queue, "DispatchQueue mu"};
    std::condition_variable_any cv;
    bool finished = false;
  };
  // Shared with the closure, because after a timeout this frame is gone while the late task still
  // sets the flag.
  auto done = std::make_shared<Done>();
  async([done, task = std::move(task)] {
    task();
    std::lock_guard g(done->mu);
    done->finished = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mu);
  return Clock::shared().waitFor(done->cv, lock, timeout, [&] { return done->finished; });
}

std::shared_ptr<DispatchQueue> globalQueue() {
  // Never deleted, so the queue stays usable during static destruction.
  static auto* queue = new std::shared_ptr<DispatchQueue>(
      ConcurrentQueue::make("global default queue", 64));
  return *queue;
}

}  // namespace korimo

/*
 * Runs an operation's work when run() is called and wakes waiters when it ends. The flags change
 * under the lock, but main() runs outside it, so the work may query its own state.
 */
#include "foundation/Operation.h"

#include "foundation/Clock.h"

namespace korimo {

bool Operation::isExecuting() const {
  std::lock_guard g(mu_);
  return executing_;
}

bool Operation::isFinished() const {
  std::lock_guard g(mu_);
  return finished_;
}

bool Operation::waitUntilFinished(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate covers an operation that finished before the wait began.
  return Clock::shared().waitFor(finishedCv_, lock, timeout, [&] { return finished_; });
}

void Operation::run() {
  {
    std::lock_guard g(mu_);
    executing_ = true;
  }
  main();
  std::lock_guard g(mu_);
  executing_ = false;
  finished_ = true;
  finishedCv_.notify_all();
}

void baseOperation::main() {
  if (!isCancelled() && _block) _block();
  _block = nullptr;
}

}  // namespace korimo

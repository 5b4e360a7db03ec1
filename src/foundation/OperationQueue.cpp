/*
 * Pairs each added operation with one pool closure, which starts the first list entry not yet
 * taken. An entry stays in the list while its operation runs and is erased afterwards, so counts,
 * indexes and waits include running operations. The closures hold the shared state and not the
 * queue, so one that is still running can finish its bookkeeping after the queue object is gone.
 */
#include "foundation/OperationQueue.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "foundation/Clock.h"
#include "foundation/RankedMutex.h"

namespace korimo {

struct OperationQueue::State {
  RankedMutex mu{lockRank::queue, "OperationQueue mu"};
  std::condition_variable_any emptied;
  // protects the following
  std::vector<std::shared_ptr<Operation>> operations;  // added, not finished
  std::function<void()> finished;  // set before the first operation, then only read

  // Runs the first operation that has not been started yet.
  static void runNext(const std::shared_ptr<State>& state) {
    std::shared_ptr<Operation> op;
    {
      std::lock_guard g(state->mu);
      for (auto& candidate : state->operations) {
        if (!candidate->taken_) {
          // Choosing and marking happen under one hold of the lock, so two workers cannot start
          // the same operation. With A taken and B and C waiting, the next closure gets B.
          candidate->taken_ = true;
          op = candidate;
          break;
        }
      }
    }
    // An operation added twice has two closures; one of them can find nothing left to start and
    // ends here.
    if (!op) return;
    op->run();
    std::function<void()> finished;
    {
      std::lock_guard g(state->mu);
      auto& ops = state->operations;
      ops.erase(std::remove(ops.begin(), ops.end(), op), ops.end());
      if (ops.empty()) state->emptied.notify_all();
      // Copied under the lock but called after it, so a hook may call back into this queue without
      // taking its non-recursive lock twice.
      finished = state->finished;
    }
    if (finished) finished();
  }
};

std::shared_ptr<OperationQueue> OperationQueue::make(std::string name, std::size_t width) {
  return std::shared_ptr<OperationQueue>(new OperationQueue(std::move(name), width));
}

OperationQueue::OperationQueue(std::string name, std::size_t width)
    : pool_(WorkerPool::make(std::move(name), width)), state_(std::make_shared<State>()) {}

OperationQueue::~OperationQueue() {
  cancelAllOperations();
  pool_->shutdown(std::chrono::seconds(5));
}

void OperationQueue::addOperation(std::shared_ptr<Operation> op) {
  if (!op) return;
  {
    std::lock_guard g(state_->mu);
    state_->operations.push_back(op);
  }
  // Must follow the push: a closure that ran earlier could find no operation, and this one would
  // then stay unstarted.
  pool_->submit([state = state_] { State::runNext(state); });
}

std::shared_ptr<Operation> OperationQueue::addOperation(std::function<void()> block) {
  auto op = baseOperation::make(std::move(block));
  addOperation(op);
  return op;
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  std::lock_guard g(state_->mu);
  return state_->operations;
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard g(state_->mu);
  return state_->operations.size();
}

long OperationQueue::indexOfOperation(const Operation* op) const {
  std::lock_guard g(state_->mu);
  const auto& ops = state_->operations;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].get() == op) return static_cast<long>(i);
  }
  return -1;
}

void OperationQueue::setFinishedHook(std::function<void()> hook) {
  std::lock_guard g(state_->mu);
  state_->finished = std::move(hook);
}

void OperationQueue::cancelAllOperations() {
  std::lock_guard g(state_->mu);
  // Called with the queue's lock held, so cancel() must not call back into this queue. Entries
  // stay listed until their closures have run.
  for (auto& op : state_->operations) op->cancel();
}

bool OperationQueue::waitUntilAllOperationsAreFinished(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return Clock::shared().waitFor(state_->emptied, lock, timeout,
                                 [&] { return state_->operations.empty(); });
}

}  // namespace korimo

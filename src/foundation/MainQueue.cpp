/*
 * Sends main-queue work to the installed event loop, or to a serial queue labelled "main" while no
 * executor is installed. The free functions share one MainDispatchQueue, so a queue obtained
 * before setMainQueueExecutor also follows the switch.
 */
#include "foundation/MainQueue.h"

#include <mutex>

#include "foundation/PooledQueue.h"
#include "foundation/RankedMutex.h"

namespace korimo {

namespace {

class MainDispatchQueue final : public DispatchQueue {
 public:
  MainDispatchQueue() : fallback_(SerialQueue::make("main")) {}

  void async(Task task) override {
    std::function<void(Task)> post;
    {
      // Copies the executor so that it's called without the lock; it could otherwise take a lock
      // that ranks no higher, or call back into this queue.
      std::lock_guard g(mu_);
      post = post_;
    }
    if (post) {
      post(std::move(task));
    } else {
      fallback_->async(std::move(task));
    }
  }

  const std::string& label() const override { return label_; }

  bool isCurrent() const override {
    std::function<bool()> onLoop;
    {
      std::lock_guard g(mu_);
      onLoop = onLoop_;
    }
    return onLoop ? onLoop() : fallback_->isCurrent();
  }

  void install(std::function<void(Task)> post, std::function<bool()> onLoop) {
    std::lock_guard g(mu_);
    // Both closures change under one lock, since they must describe the same loop.
    post_ = std::move(post);
    onLoop_ = std::move(onLoop);
  }

 private:
  const std::string label_ = "main";
  std::shared_ptr<SerialQueue> fallback_;
  mutable RankedMutex mu_{lockRank::queue, "MainQueue::mu_"};
  // protects the following
  std::function<void(Task)> post_;
  std::function<bool()> onLoop_;
};

std::shared_ptr<MainDispatchQueue>& theMainQueue() {
  // Never deleted, so it stays usable while the process exits.
  static auto* queue = new std::shared_ptr<MainDispatchQueue>(std::make_shared<MainDispatchQueue>());
  return *queue;
}

}  // namespace

std::shared_ptr<DispatchQueue> mainQueue() { return theMainQueue(); }

bool isMainThread() { return theMainQueue()->isCurrent(); }

void setMainQueueExecutor(std::function<void(Task)> post, std::function<bool()> onLoopThread) {
  theMainQueue()->install(std::move(post), std::move(onLoopThread));
}

}  // namespace korimo

#include "foundation/WorkerPool.h"

#include <pthread.h>

#include <thread>

#include "foundation/Log.h"

namespace korimo {

namespace {

// The pool whose closure the current thread is running.
thread_local const WorkerPool* currentPool = nullptr;

// How long an idle thread waits for more work before it ends.
constexpr auto idleThreadLifetime = std::chrono::seconds(5);

}  // namespace

std::shared_ptr<WorkerPool> WorkerPool::make(std::string label, std::size_t width) {
  return std::shared_ptr<WorkerPool>(new WorkerPool(std::move(label), width));
}

WorkerPool::WorkerPool(std::string label, std::size_t width)
    : label_(std::move(label)), width_(width == 0 ? 1 : width) {}

WorkerPool::~WorkerPool() = default;

void WorkerPool::submit(Task task) {
  std::lock_guard g(mu_);
  if (closed_) {
    writeLog("queue \"" + label_ + "\" is closed; a task was dropped");
    return;
  }
  tasks_.push_back(std::move(task));
  startThreadIfNeeded();
  workAvailable_.notify_one();
}

void WorkerPool::setWidth(std::size_t width) {
  std::lock_guard g(mu_);
  width_ = width == 0 ? 1 : width;
  while (!tasks_.empty() && threads_ < width_ && idle_ < tasks_.size()) {
    std::size_t before = threads_;
    startThreadIfNeeded();
    if (threads_ == before) break;
  }
  workAvailable_.notify_all();
}

std::size_t WorkerPool::width() const {
  std::lock_guard g(mu_);
  return width_;
}

bool WorkerPool::isCurrentThreadWorker() const { return currentPool == this; }

void WorkerPool::startThreadIfNeeded() {
  // A waiting thread will take the new task; otherwise start one while
  // fewer than `width_` run.
  if (idle_ >= tasks_.size() || threads_ >= width_) return;
  ++threads_;
  auto self = shared_from_this();
  std::thread([self] { self->workerLoop(); }).detach();
}

void WorkerPool::workerLoop() {
  {
    std::string name = label_.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
  }
  std::unique_lock lock(mu_);
  for (;;) {
    // Wait for a task that may run without exceeding the width, or for the
    // end of the pool once nothing is left.
    ++idle_;
    bool woken = workAvailable_.wait_for(lock, idleThreadLifetime, [&] {
      return (!tasks_.empty() && running_ < width_) || (closed_ && tasks_.empty());
    });
    --idle_;
    if (!woken || tasks_.empty()) break;  // quiet for a while, or closed and drained
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    currentPool = this;
    task();
    task = nullptr;  // release captures before taking the lock again
    currentPool = nullptr;
    lock.lock();
    --running_;
    if (!tasks_.empty()) workAvailable_.notify_one();
  }
  --threads_;
  threadsGone_.notify_all();
}

void WorkerPool::shutdown(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  closed_ = true;
  workAvailable_.notify_all();
  // A thread of this pool keeps itself counted; wait for the others.
  std::size_t self = isCurrentThreadWorker() ? 1 : 0;
  if (!threadsGone_.wait_for(lock, timeout, [&] { return threads_ <= self; })) {
    writeLog("queue \"" + label_ + "\" still busy at shutdown");
  }
}

}  // namespace korimo

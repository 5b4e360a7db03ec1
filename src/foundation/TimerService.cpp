/*
 * Runs closures in deadline order, one at a time, on a single thread. due_ sorts them by time and
 * deadlines_ leads from an id back to that time; both change together under mu_. New entries,
 * clock changes and shutdown signal changed_, upon which run looks at the schedule afresh.
 */
#include "foundation/TimerService.h"

#include <pthread.h>

namespace korimo {

TimerService& TimerService::shared() {
  static TimerService* service = new TimerService(Clock::shared());
  return *service;
}

TimerService::TimerService(Clock& clock) : clock_(clock) {
  listener_ = clock_.addChangeListener([this] {
    std::lock_guard g(mu_);
    changed_.notify_all();
  });
  thread_ = std::thread([this] { run(); });
}

TimerService::~TimerService() {
  // The listener captures this, so it has to go before the members do.
  clock_.removeChangeListener(listener_);
  {
    std::lock_guard g(mu_);
    // Closures still waiting when the loop sees this flag are never run.
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

TimerService::TimerId TimerService::schedule(Time deadline, std::function<void()> fn) {
  std::lock_guard g(mu_);
  TimerId id = nextId_++;
  due_.emplace(deadline, std::make_pair(id, std::move(fn)));
  deadlines_.emplace(id, deadline);
  changed_.notify_all();
  return id;
}

bool TimerService::cancel(TimerId id) {
  std::function<void()> dropped;  // destroyed after the lock is left
  std::lock_guard g(mu_);
  auto d = deadlines_.find(id);
  if (d == deadlines_.end()) return false;
  // Several timers may share one deadline, so the id picks the right one.
  auto [first, last] = due_.equal_range(d->second);
  for (auto it = first; it != last; ++it) {
    if (it->second.first == id) {
      dropped = std::move(it->second.second);
      due_.erase(it);
      break;
    }
  }
  deadlines_.erase(d);
  return true;
}

void TimerService::run() {
  pthread_setname_np(pthread_self(), "timer service");
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    Time now = clock_.now();
    auto first = due_.begin();
    if (first->first > now) {
      // The loop rereads the clock after this wait, so waking too soon never fires a closure
      // early.
      auto wait = clock_.realDuration(
          std::chrono::duration_cast<std::chrono::nanoseconds>(first->first - now));
      changed_.wait_for(lock, wait);
      continue;
    }
    auto fn = std::move(first->second.second);
    // Erased before the call, so cancel answers false once a closure has started.
    deadlines_.erase(first->second.first);
    due_.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

}  // namespace korimo

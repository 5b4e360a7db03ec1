// The process clock. Everything that measures time (cache expiry, timers,
// deadlines of waits) reads it, so tests can run time faster (setScale) or
// jump it forward (advance) instead of sleeping.
//
// Thread-safe; one internal mutex, never held while listeners run.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/RankedMutex.h"

namespace korimo {

using Time = std::chrono::system_clock::time_point;
using Millis = std::chrono::milliseconds;
using Seconds = std::chrono::duration<double>;

class Clock {
 public:
  // The clock of the process. Starts at wall-clock time, scale 1.
  static Clock& shared();

  Clock();
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // The current time of this clock.
  Time now() const;

  // How many clock seconds pass per real second (1 = real time). Changing it
  // keeps now() continuous.
  void setScale(double scale);
  double scale() const;

  // Moves the clock forward at once.
  void advance(std::chrono::nanoseconds span);

  // Real time that passes while this clock moves by `span` (never negative).
  std::chrono::nanoseconds realDuration(std::chrono::nanoseconds span) const;

  // Sleeps while this clock moves by `span`; a jump or a scale change made
  // meanwhile re-plans the sleep at once.
  void sleepFor(std::chrono::nanoseconds span) const;

  // Waits on `cv` until `pred` holds or this clock has moved by `span`;
  // answers pred(). The caller holds `lock`, as with condition_variable.
  // Nothing but `cv`, the deadline and a jump or scale change of this clock
  // (which wakes the wait so that it re-plans) ends a wait; before it
  // returns, the lock is left for a moment to stop that wake-up.
  template <class Lock, class Pred>
  bool waitFor(std::condition_variable_any& cv, Lock& lock,
               std::chrono::nanoseconds span, Pred pred) const {
    const Time deadline = now() + std::chrono::duration_cast<Time::duration>(span);
    if (pred()) return true;
    if (deadline <= now()) return false;
    auto wake = std::make_unique<ChangeWake>(*this, cv, *lock.mutex());
    while (!pred()) {
      const auto left = deadline - now();
      if (left <= Time::duration::zero()) break;
      cv.wait_for(lock, realDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(left)));
    }
    lock.unlock();
    wake.reset();
    lock.lock();
    return pred();
  }

  // While it lives, every jump or scale change of `clock` takes `mutex` and
  // wakes `cv`. It is destroyed with `mutex` not held.
  class ChangeWake {
   public:
    template <class Mutex>
    ChangeWake(const Clock& clock, std::condition_variable_any& cv, Mutex& mutex)
        : ChangeWake(clock, cv, [&mutex] { std::lock_guard<Mutex> waiter(mutex); }) {}
    ChangeWake(const Clock& clock, std::condition_variable_any& cv, std::function<void()> touchWaiterLock);
    ~ChangeWake();
    ChangeWake(const ChangeWake&) = delete;
    ChangeWake& operator=(const ChangeWake&) = delete;

   private:
    struct Hook;
    const Clock& clock_;
    std::shared_ptr<Hook> hook_;
    std::uint64_t listener_ = 0;
  };

  // Called after every scale change or jump, so sleepers can re-plan.
  using ListenerId = std::uint64_t;
  ListenerId addChangeListener(std::function<void()> listener) const;
  void removeChangeListener(ListenerId id) const;

 private:
  void notifyListeners();

  mutable RankedMutex mu_{lockRank::clock, "Clock::mu_"};
  // protects the following
  Time base_;                                     // clock time at steadyBase_
  std::chrono::steady_clock::time_point steadyBase_;
  double scale_ = 1.0;
  mutable std::map<ListenerId, std::function<void()>> listeners_;
  mutable ListenerId nextListener_ = 1;
};

// Seconds between two clock times, as a Double (positive when b is later).
inline double secondsBetween(Time a, Time b) { return Seconds(b - a).count(); }

// The time of the process clock `seconds` from now.
inline Time secondsFromNow(double seconds) {
  return Clock::shared().now() + std::chrono::duration_cast<Time::duration>(Seconds(seconds));
}

// Seconds since 1970 of a clock time.
inline double timeIntervalSince1970(Time t) {
  return Seconds(t.time_since_epoch()).count();
}

}  // namespace korimo

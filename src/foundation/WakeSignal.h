// Wakes the threads that wait for a state other threads change: whoever
// changes what a waiter waits for calls notify() after the change, and each
// wait looks at its condition again at once. A wait has a deadline on the
// process clock and also wakes at a jump or scale change of that clock; it
// never looks on a timer of its own.
//
// The condition is tested without the signal's lock, so it may take any lock
// its caller may take; the lock is a leaf (nothing else is taken while it is
// held). Watches run on the notifying thread under `watchMu_`, so a watch
// takes only leaf locks, and a watch is dropped with none of them held.
//
// StopFlag is a stop request kept as an atomic flag whose setting notifies
// such a signal, so that every pause watching it ends at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/Clock.h"
#include "foundation/RankedMutex.h"

namespace korimo {

// What a WakeSignal shares with its watches and notifiers.
struct WakeSignalState {
  RankedMutex mu{lockRank::leaf, "a wake signal's mu"};
  std::condition_variable_any cv;
  std::uint64_t generationLocked = 0;  // protected by mu: notify() calls so far
  RankedMutex watchMu{lockRank::wakeWatches, "a wake signal's watchMu"};
  std::map<std::uint64_t, std::function<void()>> watches;  // protected by watchMu
  std::uint64_t nextWatch = 1;                             // protected by watchMu

  std::uint64_t generation() {
    std::lock_guard g(mu);
    return generationLocked;
  }
  void notify();
};

class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Wakes every wait now running on the signal and runs the watches.
  void notify() const { state_->notify(); }
  // A call of notify() that stays safe after the signal is gone (it then
  // does nothing), for owners that outlive it.
  std::function<void()> notifier() const;

  // Waits until `done()` holds or the process clock reaches `deadline`;
  // answers done(). done() is asked again after each notify().
  template <class Done>
  bool waitUntil(Time deadline, Done&& done) const {
    Clock& clock = Clock::shared();
    for (;;) {
      const std::uint64_t seen = state_->generation();
      if (done()) return true;
      const auto left = deadline - clock.now();
      if (left <= Time::duration::zero()) return false;
      std::unique_lock lock(state_->mu);
      clock.waitFor(state_->cv, lock, std::chrono::duration_cast<std::chrono::nanoseconds>(left),
                    [&] { return state_->generationLocked != seen; });
    }
  }
  template <class Done>
  bool waitFor(std::chrono::nanoseconds span, Done&& done) const {
    return waitUntil(Clock::shared().now() + std::chrono::duration_cast<Time::duration>(span),
                     std::forward<Done>(done));
  }

  // Runs `fn` at each notify() for as long as the answered watch lives
  // (a waiter that sleeps on a condition variable of its own uses it).
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&& other) noexcept;
    ~Watch();

   private:
    friend class WakeSignal;
    void drop();
    std::weak_ptr<WakeSignalState> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Watch watch(std::function<void()> fn) const;

 private:
  const std::shared_ptr<WakeSignalState> state_ = std::make_shared<WakeSignalState>();
};

// A stop request: an atomic flag whose setting wakes every wait on `signal`.
class StopFlag {
 public:
  explicit StopFlag(const WakeSignal& signal) : signal_(signal) {}
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  void store(bool value) {
    value_.store(value);
    signal_.notify();
  }
  bool load() const { return value_.load(); }

 private:
  std::atomic<bool> value_{false};
  const WakeSignal& signal_;
};

}  // namespace korimo

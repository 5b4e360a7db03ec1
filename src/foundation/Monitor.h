// The recursive monitor behind synchronizedOn: an object whose state is
// shared between threads holds (or is) a Monitor, and every access to that
// state runs inside synchronizedOn(thatMonitor, ...).
//
// The monitor is re-entrant per thread, so a guarded method may call another
// guarded method of the same object. The order in which locks may be taken is
// the one table of docs/locking.md: every monitor has its rank and name there
// (RankedMutex.h checks the order where the check is built in).
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "foundation/RankedMutex.h"
#include "foundation/Result.h"

namespace korimo {

class Monitor {
 public:
  Monitor(int rank, const char* name) : m_(rank, name) {}
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  virtual ~Monitor() = default;

  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  bool try_lock() { return m_.try_lock(); }
  // Waits at most `timeout` (real time) for the monitor; answers whether it
  // is now held. Polls every millisecond: bounded waits are rare and short,
  // and this keeps the monitor a plain recursive mutex that race checkers
  // understand.
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_.try_lock()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  RankedRecursiveMutex m_;
};

// Runs `body` while holding the monitor of `lock`; answers what body answers.
// The monitor is left even when body throws.
template <class F>
decltype(auto) synchronizedOn(Monitor& lock, F&& body) {
  std::lock_guard<Monitor> guard(lock);
  return std::forward<F>(body)();
}

// As synchronizedOn for a body that may fail: the body answers a Status, the
// monitor is left, then the Status is handed to the caller.
template <class F>
Status synchronizedOnThrowing(Monitor& lock, F&& body) {
  static_assert(std::is_convertible_v<std::invoke_result_t<F>, Status>,
                "the body answers a Status");
  Status result;
  {
    std::lock_guard<Monitor> guard(lock);
    result = std::forward<F>(body)();
  }
  return result;
}

// Runs a body that may fail, without a lock, and hands its Status on. Long
// block-wise jobs wrap each step in it so that per-step temporaries are gone
// before the next step starts.
template <class F>
Status withAutoreleasePool(F&& body) {
  return std::forward<F>(body)();
}

}  // namespace korimo

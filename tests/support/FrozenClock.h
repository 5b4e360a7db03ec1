// Test helpers for code that runs on the process clock: freeze it so a test
// moves time by hand, and wait (in real time, bounded) for a condition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/Clock.h"

namespace korimo::test {

// Slows the process clock to a crawl for the life of the object; tests then
// move it with advance().
class FrozenClock {
 public:
  FrozenClock() { Clock::shared().setScale(1e-9); }
  ~FrozenClock() { Clock::shared().setScale(1.0); }
  void advance(std::chrono::milliseconds span) { Clock::shared().advance(span); }
};

// Moves the process clock on by `seconds`.
inline void advanceSeconds(double seconds) {
  Clock::shared().advance(std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(seconds)));
}

// Polls `pred` until it holds or `timeout` of real time has passed.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Gives other threads a moment to do what they should not do.
inline void settle(std::chrono::milliseconds span = std::chrono::milliseconds(60)) {
  std::this_thread::sleep_for(span);
}

}  // namespace korimo::test

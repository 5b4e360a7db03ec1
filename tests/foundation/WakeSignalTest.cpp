// Waits that other threads end: a notify, a stop flag or a jump of the
// process clock wakes them at once. The clock stands still in these tests,
// so a wait that looked again on a timer of its own would be seen ending
// without a wake-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "foundation/Clock.h"
#include "foundation/WakeSignal.h"
#include "support/FrozenClock.h"

namespace korimo {
namespace {

using namespace std::chrono_literals;

bool stillWaiting(std::future<bool>& f) { return f.wait_for(0s) == std::future_status::timeout; }
bool ends(std::future<bool>& f) { return f.wait_for(10s) == std::future_status::ready; }

TEST(WakeSignalTest, OnlyANotifyOrAStopEndsAWaitBeforeItsDeadline) {
  test::FrozenClock frozen;
  WakeSignal signal;
  std::atomic<bool> ready{false};
  auto waiting = std::async(std::launch::async, [&] { return signal.waitFor(30s, [&] { return ready.load(); }); });
  test::settle();
  ASSERT_TRUE(stillWaiting(waiting));
  // Changed without a notify: nobody looks.
  ready = true;
  test::settle();
  ASSERT_TRUE(stillWaiting(waiting));
  signal.notify();
  ASSERT_TRUE(ends(waiting));
  EXPECT_TRUE(waiting.get());

  // A stop flag on the signal ends a pause at once.
  StopFlag stop{signal};
  auto pause = std::async(std::launch::async, [&] { return signal.waitFor(30s, [&] { return stop.load(); }); });
  test::settle();
  ASSERT_TRUE(stillWaiting(pause));
  stop.store(true);
  ASSERT_TRUE(ends(pause));
  EXPECT_TRUE(pause.get());
}

TEST(WakeSignalTest, AJumpOfTheClockPastTheDeadlineEndsTheWait) {
  test::FrozenClock frozen;
  WakeSignal signal;
  auto waiting = std::async(std::launch::async, [&] { return signal.waitFor(30s, [] { return false; }); });
  test::settle();
  ASSERT_TRUE(stillWaiting(waiting));
  frozen.advance(29s);
  test::settle();
  ASSERT_TRUE(stillWaiting(waiting));
  frozen.advance(2s);
  ASSERT_TRUE(ends(waiting));
  EXPECT_FALSE(waiting.get());

  // The same for a wait on a condition variable of its own.
  std::mutex mu;
  std::condition_variable_any cv;
  auto own = std::async(std::launch::async, [&] {
    std::unique_lock<std::mutex> lock(mu);
    return Clock::shared().waitFor(cv, lock, 30s, [] { return false; });
  });
  test::settle();
  ASSERT_TRUE(stillWaiting(own));
  frozen.advance(31s);
  ASSERT_TRUE(ends(own));
  EXPECT_FALSE(own.get());
}

TEST(WakeSignalTest, AWatchRunsAtEachNotifyWhileItLives) {
  WakeSignal signal;
  int calls = 0;
  {
    WakeSignal::Watch watch = signal.watch([&] { ++calls; });
    signal.notify();
    signal.notify();
  }
  signal.notify();
  EXPECT_EQ(calls, 2);
  // A notifier outlives its signal harmlessly.
  std::function<void()> notify;
  {
    WakeSignal gone;
    notify = gone.notifier();
  }
  notify();
}

}  // namespace
}  // namespace korimo

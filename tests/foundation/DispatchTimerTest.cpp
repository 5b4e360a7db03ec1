/*
 * Drives DispatchTimer through its life on a clock that moves only when a test advances it: start,
 * fire, pause, resume, finish and invalidate. Handlers run on a serial queue and count into
 * atomics, which the test thread polls. A typical test advances to just short of a due time,
 * checks that nothing fired, then takes the last millisecond. Since handlers run on another
 * thread, each count is first awaited and then given time to overshoot.
 */
#include "foundation/DispatchTimer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/PooledQueue.h"
#include "support/FrozenClock.h"

namespace korimo {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::settle;

class DispatchTimerTest : public ::testing::Test {
 protected:
  // Declared first, so time is already frozen when the queue and the timers are made.
  test::FrozenClock clock;
  std::shared_ptr<SerialQueue> queue = SerialQueue::make("timer test");
  std::atomic<int> fires{0};
  std::atomic<int> completions{0};

  DispatchTimer::Block counter() {
    return [this](DispatchTimer&) { ++fires; };
  }
  // Waits until `n` fires have been seen and checks no extra one comes.
  void expectFires(int n) {
    // A failed assertion returns from this helper only; the calling test carries on.
    ASSERT_TRUE(eventually([&] { return fires.load() >= n; })) << "fires: " << fires.load();
    settle();
    EXPECT_EQ(fires.load(), n);
  }
};

TEST_F(DispatchTimerTest, RepeatingTimerFiresEveryIntervalAndStaysActive) {
  auto timer = DispatchTimer::scheduledTimer(1000, queue, true, counter());
  EXPECT_EQ(timer->status(), DispatchTimer::Status::active);
  clock.advance(999ms);
  // Zero fires are seen at once, so the check rests on the settling pause, in which an early fire
  // would show.
  expectFires(0);
  clock.advance(1ms);
  expectFires(1);
  clock.advance(1000ms);
  expectFires(2);
  EXPECT_EQ(timer->status(), DispatchTimer::Status::active);
  timer->invalidate();
}

TEST_F(DispatchTimerTest, FiniteTimerStopsAfterItsCountAndReportsDone) {
  for (std::uint64_t count : {1u, 3u}) {
    // Both rounds share the fixture's counters, so each round starts them from zero.
    fires = 0;
    completions = 0;
    DispatchTimer* seen = nullptr;
    auto timer = DispatchTimer::scheduledTimer(
        100, 0, 0, queue, true, count, {},
        [&](DispatchTimer& t) {
          seen = &t;
          ++completions;
        },
        counter());
    // Runs two intervals past the last fire to show that the timer has stopped. For a count of 3
    // the awaited totals are 1, 2, 3, 3, 3.
    for (std::uint64_t i = 0; i < count + 2; ++i) {
      clock.advance(100ms);
      ASSERT_TRUE(eventually([&] { return fires.load() >= static_cast<int>(std::min(i + 1, count)); }));
    }
    expectFires(static_cast<int>(count));
    ASSERT_TRUE(eventually([&] { return completions.load() == 1; }));
    EXPECT_EQ(timer->status(), DispatchTimer::Status::done);
    EXPECT_EQ(timer->remainingFireCount(), 0u);
    // seen is a plain pointer, set before completions is raised and read only after that has been
    // observed.
    EXPECT_EQ(seen, timer.get());
  }
}

TEST_F(DispatchTimerTest, NegativeDelayIsClampedSoTheFirstFireIsDueAtOnce) {
  // The delay of -5000 ms counts as 0, not as five missed intervals: one fire comes now and the
  // next a full 1000 ms later.
  auto timer = DispatchTimer::scheduledTimer(1000, -5000, 0, queue, false, 0, {}, nullptr, counter());
  expectFires(1);
  clock.advance(999ms);
  expectFires(1);
  clock.advance(1ms);
  expectFires(2);
  timer->invalidate();
}

TEST_F(DispatchTimerTest, PauseAndResumeKeepTheElapsedTime) {
  auto timer = DispatchTimer::scheduledTimer(1000, queue, true, counter());
  clock.advance(1000ms);
  expectFires(1);
  // Spends 300 of the 1000 ms, leaving 700 for after the resume. The 5000 ms that pass during the
  // pause must not count.
  clock.advance(300ms);
  timer->pause();
  EXPECT_EQ(timer->status(), DispatchTimer::Status::paused);
  clock.advance(5000ms);
  expectFires(1);  // nothing while paused
  timer->resume();
  EXPECT_EQ(timer->status(), DispatchTimer::Status::active);
  clock.advance(699ms);
  expectFires(1);
  clock.advance(1ms);
  expectFires(2);  // 700 ms after the resume
  clock.advance(1000ms);
  expectFires(3);  // then every interval again
  timer->invalidate();
}

TEST_F(DispatchTimerTest, ResumeAfterMoreThanAnIntervalFiresAtOnce) {
  // A shorter interval set while paused takes effect at the resume; the time
  // already spent exceeds it, so the timer is due at once.
  auto timer = DispatchTimer::scheduledTimer(1000, queue, true, counter());
  // The 600 ms already spent exceed the new interval of 500. The next fire is then a full 500 ms
  // after the resume, with the extra 100 not carried over.
  clock.advance(600ms);
  timer->pause();
  timer->setInterval(500);
  timer->resume();
  expectFires(1);
  clock.advance(499ms);
  expectFires(1);
  clock.advance(1ms);
  expectFires(2);
  timer->invalidate();
}

TEST_F(DispatchTimerTest, ControlOperationsOutOfTurnChangeNothing) {
  // Made with timer(), not scheduledTimer(), so it waits for start(). Until then, pause and resume
  // must leave it not started.
  auto timer = DispatchTimer::timer(1000, queue, true, counter());
  EXPECT_FALSE(timer->hasStarted());
  EXPECT_FALSE(timer->startTimestamp().has_value());
  timer->pause();
  timer->resume();
  EXPECT_EQ(timer->status(), DispatchTimer::Status::notStarted);

  timer->start();
  auto started = timer->startDate();
  ASSERT_TRUE(started.has_value());
  EXPECT_DOUBLE_EQ(*timer->startTimestamp(), timeIntervalSince1970(*started));
  // Moves the clock so that a second start, if it took effect, would show as a start date 10 ms
  // later.
  clock.advance(10ms);
  timer->start();
  timer->resume();
  EXPECT_EQ(timer->startDate(), started);
  EXPECT_EQ(timer->status(), DispatchTimer::Status::active);
  timer->invalidate();
}

TEST_F(DispatchTimerTest, InvalidateRunsTheGivenCompletionOnce) {
  std::atomic<int> original{0};
  auto timer = DispatchTimer::scheduledTimer(1000, 0, 0, queue, false, 0, {},
                                             [&](DispatchTimer&) { ++original; }, counter());
  // The completion passed here replaces the one given at creation, so original must stay 0.
  timer->invalidate([&](DispatchTimer&) { ++completions; });
  ASSERT_TRUE(eventually([&] { return completions.load() == 1; }));
  EXPECT_EQ(timer->status(), DispatchTimer::Status::invalidated);
  clock.advance(3000ms);
  settle();
  EXPECT_EQ(fires.load(), 0);
  EXPECT_EQ(original.load(), 0);
  EXPECT_EQ(completions.load(), 1);
}

TEST_F(DispatchTimerTest, InvalidateFromInsideTheHandler) {
  // The handler ends its own timer while it is running on the timer's queue. The completion must
  // still run, exactly once, and five more intervals must bring no fire.
  auto timer = DispatchTimer::scheduledTimer(
      100, 0, 0, queue, false, 0, {}, [&](DispatchTimer&) { ++completions; },
      [&](DispatchTimer& t) {
        ++fires;
        t.invalidate();
      });
  clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return completions.load() == 1; }));
  clock.advance(500ms);
  expectFires(1);
  EXPECT_EQ(timer->status(), DispatchTimer::Status::invalidated);
  EXPECT_EQ(completions.load(), 1);
}

TEST_F(DispatchTimerTest, HandlerMayPauseAndResumeItsOwnTimer) {
  auto timer = DispatchTimer::scheduledTimer(1000, queue, true, [&](DispatchTimer& t) {
    // The timer is paused and resumed in the middle of its own fire. The interval just used up
    // must not count again at the resume, or a second fire would follow at once.
    t.pause();
    ++fires;
    t.resume();
  });
  clock.advance(1000ms);
  expectFires(1);
  clock.advance(1000ms);
  expectFires(2);
  timer->invalidate();
}

TEST_F(DispatchTimerTest, AStartedTimerKeepsItselfAliveUntilItEnds) {
  std::weak_ptr<DispatchTimer> weak;
  {
    // The explicit type makes the third argument a fire count; the other calls of this short form
    // pass a bool there.
    auto timer = DispatchTimer::scheduledTimer(100, queue, std::uint64_t{2}, counter());
    weak = timer;
  }
  // The test's own pointer is gone by now, so these fires happen only if the started timer is kept
  // alive without it.
  clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return fires.load() == 1; }));
  clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return fires.load() == 2; }));
  // Once its source has ended nothing holds it any more.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST_F(DispatchTimerTest, InvalidatingAPausedTimerLeavesItPaused) {
  auto timer = DispatchTimer::scheduledTimer(1000, 0, 0, queue, false, 0, {},
                                             [&](DispatchTimer&) { ++completions; }, counter());
  timer->pause();
  // On a paused timer this call has no effect: the status does not change and the completion is
  // not run.
  timer->invalidate();
  settle();
  EXPECT_EQ(timer->status(), DispatchTimer::Status::paused);
  EXPECT_EQ(completions.load(), 0);
}

}  // namespace
}  // namespace korimo

namespace korimo {
namespace {

// An hour is 3600 s, which at that rate is 3.6e12 s of real time, or 3.6e21 ns. A signed 64-bit
// count of nanoseconds ends near 9.2e18.
TEST_F(DispatchTimerTest, AnHourLongTimerOnANearlyStoppedClockDoesNotStallOthers) {
  // An hour of a clock running a billion times slower than real time is far
  // more real time than a wait can express; the service must still serve
  // the short timer and the clock must still move.
  auto sweep = DispatchTimer::scheduledTimer(3'600'000, queue, true, [](DispatchTimer&) {});
  auto shortTimer = DispatchTimer::scheduledTimer(100, queue, true, counter());
  clock.advance(100ms);
  expectFires(1);
  sweep->invalidate();
  shortTimer->invalidate();
}

}  // namespace
}  // namespace korimo

// The deadline of a call: none outside one, the earlier one kept when calls
// nest, and the limit counted in real time whatever the clock's scale.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/CallDeadline.h"
#include "foundation/Clock.h"

namespace korimo {
namespace {

TEST(CallDeadline, NestedCallsKeepTheEarlierDeadlineAndEachEndRestoresTheOneBefore) {
  EXPECT_FALSE(callDeadline());
  EXPECT_FALSE(realTimeLeftInCall());
  const Time outer = secondsFromNow(10);
  {
    CallDeadlineScope call(outer);
    EXPECT_EQ(callDeadline(), outer);
    {
      CallDeadlineScope later(secondsFromNow(100));  // a call made inside: the outer limit stays
      EXPECT_EQ(callDeadline(), outer);
      const Time sooner = secondsFromNow(1);
      CallDeadlineScope earlier(sooner);
      EXPECT_EQ(callDeadline(), sooner);
      EXPECT_EQ(boundedByCallDeadline(secondsFromNow(5)), sooner);
    }
    EXPECT_EQ(callDeadline(), outer);
    // Another thread has none of this one's.
    std::thread([] { EXPECT_FALSE(callDeadline()); }).join();
  }
  EXPECT_FALSE(callDeadline());
  {
    CallDeadlineScope none(std::nullopt);
    EXPECT_FALSE(callDeadline());
  }
}

TEST(CallDeadline, TheLimitIsRealTimeWhateverTheClocksScale) {
  const double previous = callTimeLimit();
  setCallTimeLimit(2.0);
  Clock::shared().setScale(10.0);
  {
    CallDeadlineScope call;
    ASSERT_TRUE(callDeadline());
    const double onClock = secondsBetween(Clock::shared().now(), *callDeadline());
    EXPECT_GT(onClock, 15.0);
    EXPECT_LE(onClock, 20.0);
    auto left = realTimeLeftInCall();
    ASSERT_TRUE(left);
    EXPECT_GT(*left, std::chrono::milliseconds(1500));
    EXPECT_LE(*left, std::chrono::milliseconds(2000));
  }
  Clock::shared().setScale(1.0);
  {
    CallDeadlineScope passed(secondsFromNow(-1));
    EXPECT_EQ(realTimeLeftInCall(), std::chrono::nanoseconds::zero());
  }
  setCallTimeLimit(previous);
}

// A call's deadline measures a stall: progress moves the stall watch of a
// kernel request (also when noted inside a nested fixed deadline), never a
// fixed deadline handed in; a helper handed the call's bounds watches its
// own stalls within the fixed one.
TEST(CallDeadline, ProgressMovesTheStallWatchButNoFixedDeadline) {
  const double previous = callTimeLimit();
  setCallTimeLimit(10.0);
  const auto limit = std::chrono::seconds(10);
  {
    CallDeadlineScope call;
    const Time start = Clock::shared().now();
    ASSERT_TRUE(callDeadline());
    Clock::shared().advance(std::chrono::seconds(1));
    noteCallProgress();
    EXPECT_GT(*callDeadline(), start + limit) << "progress did not move the stall watch";
    const Time moved = *callDeadline();
    {
      const Time fixed = secondsFromNow(1000);
      CallDeadlineScope step(fixed);
      Clock::shared().advance(std::chrono::seconds(1));
      noteCallProgress();  // progress inside a step still counts for the call
      const Time inner = *callDeadline();
      EXPECT_GT(inner, moved);
      std::thread([bounds = callBounds(), fixed] {
        CallDeadlineScope helper(bounds);
        ASSERT_TRUE(callDeadline());
        EXPECT_LE(*callDeadline(), fixed);
      }).join();
    }
    EXPECT_GT(*callDeadline(), moved) << "the step's end dropped the progress noted in it";
  }
  {
    const Time fixed = secondsFromNow(5);
    CallDeadlineScope handed(fixed);
    Clock::shared().advance(std::chrono::seconds(1));
    noteCallProgress();
    EXPECT_EQ(callDeadline(), fixed);
  }
  setCallTimeLimit(previous);
}

TEST(CallDeadline, OnlyTimeOutsOfACallPastItsDeadlineAreMarkedAsItsOwn) {
  const Error made = callDeadlineError("not sent");
  EXPECT_EQ(made.code, ETIMEDOUT);
  EXPECT_TRUE(isCallDeadlineError(made));
  const Error timedOut = posixError(ETIMEDOUT);
  // Outside a call, inside one with time left, and not a time-out: unmarked.
  EXPECT_FALSE(isCallDeadlineError(markedIfCallDeadlinePassed(timedOut)));
  {
    CallDeadlineScope call(secondsFromNow(10));
    EXPECT_FALSE(isCallDeadlineError(markedIfCallDeadlinePassed(timedOut)));
  }
  CallDeadlineScope passed(secondsFromNow(-1));
  EXPECT_TRUE(callDeadlinePassed());
  EXPECT_TRUE(isCallDeadlineError(markedIfCallDeadlinePassed(timedOut)));
  EXPECT_FALSE(isCallDeadlineError(markedIfCallDeadlinePassed(posixError(ECONNREFUSED))));
}

}  // namespace
}  // namespace korimo

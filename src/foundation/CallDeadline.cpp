#include "foundation/CallDeadline.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace korimo {

namespace {

std::atomic<double> limitSeconds{25.0};
thread_local std::optional<Time> currentDeadline;

}  // namespace

double callTimeLimit() { return limitSeconds.load(); }

void setCallTimeLimit(double seconds) { limitSeconds.store(std::max(0.001, seconds)); }

double callTimeLimitOnClock() { return callTimeLimit() * Clock::shared().scale(); }

std::optional<Time> callDeadline() { return currentDeadline; }

Time boundedByCallDeadline(Time t) { return currentDeadline ? std::min(t, *currentDeadline) : t; }

bool callDeadlinePassed() { return currentDeadline && Clock::shared().now() >= *currentDeadline; }

Error callDeadlineError(std::string description) {
  Error error = makeError(posixErrorDomain, ETIMEDOUT, std::move(description));
  error.userInfo[callDeadlineErrorKey] = "1";
  return error;
}

Error markedIfCallDeadlinePassed(Error error) {
  if (!error.isPosix() || error.code != ETIMEDOUT) return error;
  // A limit handed on in whole milliseconds may end a moment early.
  const auto left = realTimeLeftInCall();
  if (left && *left <= std::chrono::milliseconds(10)) error.userInfo[callDeadlineErrorKey] = "1";
  return error;
}

bool isCallDeadlineError(const Error& error) { return error.userInfo.count(callDeadlineErrorKey) != 0; }

std::optional<std::chrono::nanoseconds> realTimeLeftInCall() {
  if (!currentDeadline) return std::nullopt;
  const Clock& clock = Clock::shared();
  const auto left = *currentDeadline - clock.now();
  if (left <= Time::duration::zero()) return std::chrono::nanoseconds::zero();
  return clock.realDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

CallDeadlineScope::CallDeadlineScope() : CallDeadlineScope(secondsFromNow(callTimeLimitOnClock())) {}

CallDeadlineScope::CallDeadlineScope(std::optional<Time> deadline) : previous_(currentDeadline) {
  if (deadline && (!currentDeadline || *deadline < *currentDeadline)) currentDeadline = deadline;
}

CallDeadlineScope::~CallDeadlineScope() { currentDeadline = previous_; }

CallDeadlineLift::CallDeadlineLift() : previous_(currentDeadline) { currentDeadline.reset(); }

CallDeadlineLift::~CallDeadlineLift() { currentDeadline = previous_; }

}  // namespace korimo

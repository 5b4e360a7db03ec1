/*
 * Keeps a time limit for each thread as two optional ends, a fixed one and a stall end that
 * progress pushes back; whichever comes first is the deadline. A CallDeadlineScope saves the
 * thread's state, tightens it and restores it when destroyed, so scopes must end in reverse order
 * on the thread that opened them. The queries read that state against the process clock, and the
 * error helpers mark time-outs that the deadline caused.
 */
#include "foundation/CallDeadline.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace korimo {

namespace {

std::atomic<double> limitSeconds{25.0};
thread_local CallDeadlineScope::State current;

std::optional<Time> earliest(const CallDeadlineScope::State& state) {
  if (state.fixed && state.stallEnd) return std::min(*state.fixed, *state.stallEnd);
  return state.fixed ? state.fixed : state.stallEnd;
}

Time stallEndFromNow() { return secondsFromNow(callTimeLimitOnClock()); }

}  // namespace

double callTimeLimit() { return limitSeconds.load(); }

// The floor keeps the limit positive; zero, negative values and NaN all become 0.001.
void setCallTimeLimit(double seconds) { limitSeconds.store(std::max(0.001, seconds)); }

// At scale 10 a limit of 25 gives 250 clock seconds, which still pass in 25 real ones.
double callTimeLimitOnClock() { return callTimeLimit() * Clock::shared().scale(); }

std::optional<Time> callDeadline() { return earliest(current); }

Time boundedByCallDeadline(Time t) {
  const std::optional<Time> deadline = earliest(current);
  return deadline ? std::min(t, *deadline) : t;
}

bool callDeadlinePassed() {
  const std::optional<Time> deadline = earliest(current);
  return deadline && Clock::shared().now() >= *deadline;
}

void noteCallProgress() {
  // The max keeps the end from moving back when the limit or the clock's scale was lowered since
  // it was set.
  if (current.stallEnd) current.stallEnd = std::max(*current.stallEnd, stallEndFromNow());
}

CallBounds callBounds() { return CallBounds{current.fixed, current.stallEnd.has_value()}; }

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
  const std::optional<Time> deadline = earliest(current);
  if (!deadline) return std::nullopt;
  const Clock& clock = Clock::shared();
  const auto left = *deadline - clock.now();
  if (left <= Time::duration::zero()) return std::chrono::nanoseconds::zero();
  // Clock time is turned into real time here: at scale 10, 5 clock seconds left are 0.5 real
  // seconds.
  return clock.realDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

CallDeadlineScope::CallDeadlineScope() : CallDeadlineScope(CallBounds{std::nullopt, true}) {}

CallDeadlineScope::CallDeadlineScope(std::optional<Time> deadline)
    : CallDeadlineScope(CallBounds{deadline, false}) {}

CallDeadlineScope::CallDeadlineScope(const CallBounds& bounds) : previous_(current) {
  if (bounds.fixed && (!current.fixed || *bounds.fixed < *current.fixed)) current.fixed = bounds.fixed;
  // A running watch is kept, not restarted, because opening a nested scope is not progress.
  if (bounds.stallWatch && !current.stallEnd) current.stallEnd = stallEndFromNow();
}

CallDeadlineScope::~CallDeadlineScope() {
  // Progress noted inside stays with the watch it moved.
  const std::optional<Time> stallEnd = current.stallEnd;
  current = previous_;
  // Applies only if the outer state had a watch; one started by this scope ends with it.
  if (current.stallEnd && stallEnd) current.stallEnd = std::max(*current.stallEnd, *stallEnd);
}

}  // namespace korimo

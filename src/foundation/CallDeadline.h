// The time limit of one call on a mounted volume. Each request of the
// kernel (both mount routes) runs inside a CallDeadlineScope, which gives
// its thread a deadline on the process clock: callTimeLimit() from the
// request's start (see there for its unit). Everything the call waits for
// on that thread takes the deadline as its limit too: a listing it waits for, the download it reads
// from, each request to the service (as its total time-out) and the pauses
// between their retries. The limits inside one call thus add up to the
// call's own; they never multiply it. A call whose deadline passed answers
// an error (EIO at the kernel) instead of going on waiting.
//
// Work that runs on other threads (a queued listing or download) has no
// deadline of its own unless it is handed one; the calls waiting for it
// give up at theirs and the work goes on.
//
// Threads: the deadline is per thread; the limit is an atomic, read by all.
#pragma once

#include <chrono>
#include <optional>

#include "foundation/Clock.h"
#include "foundation/Error.h"

namespace korimo {

// Seconds a call may take (25 by default, so that a system call served by
// two requests of the kernel still answers within a minute). They are
// seconds of real time: a deadline is a time of the process clock, this
// limit counted at the clock's scale when the call starts, so tests that
// run the clock faster keep the limit a user has. Tests shorten it.
double callTimeLimit();
void setCallTimeLimit(double seconds);
// The limit as a span of the process clock at its present scale.
double callTimeLimitOnClock();

// This thread's deadline; none outside a call.
std::optional<Time> callDeadline();

// The earlier of `t` and this thread's deadline.
Time boundedByCallDeadline(Time t);

// Whether this thread has a deadline and it has passed.
bool callDeadlinePassed();

// The key of the userInfo entry that marks an error as caused by the
// call's deadline (a request not sent for want of time, a connection or a
// transfer cut at the time left in the call) rather than by the service:
// such an error says nothing of the service's reach nor of a login.
inline constexpr const char* callDeadlineErrorKey = "KorimoCallDeadline";
// A time-out (ETIMEDOUT) so marked.
Error callDeadlineError(std::string description);
// `error`, marked when it is a time-out and this thread's deadline has
// passed (it, not the service, then cut what failed).
Error markedIfCallDeadlinePassed(Error error);
bool isCallDeadlineError(const Error& error);

// Real time left until this thread's deadline (zero once it passed); none
// without one.
std::optional<std::chrono::nanoseconds> realTimeLeftInCall();

// For its life, gives this thread a deadline: callTimeLimit() from now, or
// the given one; a deadline the thread has already and that comes earlier
// stays (a call made inside a call keeps the outer limit). The one before
// comes back at its end.
class CallDeadlineScope {
 public:
  CallDeadlineScope();
  explicit CallDeadlineScope(std::optional<Time> deadline);
  ~CallDeadlineScope();
  CallDeadlineScope(const CallDeadlineScope&) = delete;
  CallDeadlineScope& operator=(const CallDeadlineScope&) = delete;

 private:
  std::optional<Time> previous_;
};

// For its life, takes this thread's deadline away (the one before comes
// back at its end): work that may take long for a reason of its own (the
// whole content of a file brought in before a write) keeps the stall
// limits it had before calls had a time limit.
class CallDeadlineLift {
 public:
  CallDeadlineLift();
  ~CallDeadlineLift();
  CallDeadlineLift(const CallDeadlineLift&) = delete;
  CallDeadlineLift& operator=(const CallDeadlineLift&) = delete;

 private:
  std::optional<Time> previous_;
};

}  // namespace korimo

// The time limit of one call on a mounted volume. Each request of the
// kernel (both mount routes) runs inside a CallDeadlineScope, which gives
// its thread a stall watch: the call fails only when the service made no
// progress for it for callTimeLimit() (the stall limit; see there for its
// unit). Progress is what the service does for this call: a page of a
// listing it waits for, bytes of the range it reads, an answer to one of its
// requests; each one moves the call's deadline to the stall limit from then
// (noteCallProgress()). A call that keeps receiving progress is waited for,
// however long it takes as a whole: there is no total cap.
//
// Everything the call waits for on that thread takes the deadline as its
// limit too: a listing it waits for, the download it reads from, each
// request to the service (cut once no byte and no answer came before the
// deadline) and the pauses between their retries. A deadline handed in
// (CallDeadlineScope(Time)) is fixed: progress does not move it. A call
// whose deadline passed answers an error (EIO at the kernel) instead of
// going on waiting.
//
// Work that runs on other threads (a queued listing or download) has no
// deadline of its own unless it is handed one (callBounds()); the calls
// waiting for it give up at theirs, and note the progress they see it make,
// and the work goes on.
//
// Threads: the deadline is per thread; the limit is an atomic, read by all.
#pragma once

#include <chrono>
#include <optional>

#include "foundation/Clock.h"
#include "foundation/Error.h"

namespace korimo {

// Seconds a call may go without progress (25 by default, so that a system
// call served by two requests of the kernel on a stopped service still
// answers within a minute). They are seconds of real time: a deadline is a
// time of the process clock, this limit counted at the clock's scale when
// it is set, so tests that run the clock faster keep the limit a user has.
// Tests shorten it.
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

// The service made progress for this thread's call: its stall watch, if
// it has one, ends the stall limit from now (never earlier than before).
// A fixed deadline handed in stays where it is.
void noteCallProgress();

// What a helper thread of this call is handed: the call's fixed deadline,
// and whether it watches for stalls (then the helper's own progress moves
// its own deadline, from the stall limit after it starts).
struct CallBounds {
  std::optional<Time> fixed;
  bool stallWatch = false;
};
CallBounds callBounds();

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

// For its life, gives this thread a deadline: a stall watch (the
// default: callTimeLimit() from now, moved by progress), the given fixed
// one, or what a helper was handed; a deadline the thread has already and
// that comes earlier stays (a call made inside a call keeps the outer
// limit). The one before comes back at its end, with the progress noted
// meanwhile.
class CallDeadlineScope {
 public:
  CallDeadlineScope();
  explicit CallDeadlineScope(std::optional<Time> deadline);
  explicit CallDeadlineScope(const CallBounds& bounds);
  ~CallDeadlineScope();
  CallDeadlineScope(const CallDeadlineScope&) = delete;
  CallDeadlineScope& operator=(const CallDeadlineScope&) = delete;

  // This thread's bounds: a fixed deadline and a stall watch's end.
  struct State {
    std::optional<Time> fixed;
    std::optional<Time> stallEnd;
  };

 private:
  State previous_;
};

}  // namespace korimo

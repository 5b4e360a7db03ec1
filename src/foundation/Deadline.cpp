/*
 * Both own_ and the call's deadline are consulted on each query, so successive answers may differ
 * as the call's part moves.
 */
#include "foundation/Deadline.h"

#include "foundation/CallDeadline.h"

namespace korimo {

Deadline Deadline::in(double seconds) { return Deadline(secondsFromNow(seconds)); }

Time Deadline::time() const { return boundedByCallDeadline(own_); }

bool Deadline::passed() const { return Clock::shared().now() >= time(); }

std::chrono::nanoseconds Deadline::left() const {
  const auto left = time() - Clock::shared().now();
  // Past the deadline the difference would be negative.
  if (left <= Time::duration::zero()) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

}  // namespace korimo

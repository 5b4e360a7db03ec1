// The end of one wait inside a call: the earlier of the step's own limit and
// the deadline of the call it serves (CallDeadline.h). Every wait a request
// of the kernel makes takes its bound from such a value, so that no step
// starts a limit of its own that outlasts the call's. The call's part is
// read whenever the wait looks at it (progress of the service moves it);
// outside a call only the step's own limit counts.
//
// Threads: a value; the call's part is this thread's (read on the thread
// that waits).
#pragma once

#include <chrono>

#include "foundation/Clock.h"

namespace korimo {

class Deadline {
 public:
  // The step's own limit: `seconds` of the process clock from now.
  static Deadline in(double seconds);
  // The step's own limit at `own`.
  static Deadline at(Time own) { return Deadline(own); }

  // The earlier of the step's limit and the call's deadline, now.
  Time time() const;
  bool passed() const;
  // Process-clock time left (zero once passed).
  std::chrono::nanoseconds left() const;

 private:
  explicit Deadline(Time own) : own_(own) {}
  Time own_;
};

}  // namespace korimo

// The stall limit of the volume's calls, set for one scope of a test and put
// back as it was when the scope ends.
#pragma once

#include "foundation/CallDeadline.h"

namespace korimo::test {

class CallTimeLimitScope {
 public:
  explicit CallTimeLimitScope(double seconds) : previous_(callTimeLimit()) { setCallTimeLimit(seconds); }
  ~CallTimeLimitScope() { setCallTimeLimit(previous_); }
  CallTimeLimitScope(const CallTimeLimitScope&) = delete;
  CallTimeLimitScope& operator=(const CallTimeLimitScope&) = delete;

 private:
  double previous_;
};

}  // namespace korimo::test

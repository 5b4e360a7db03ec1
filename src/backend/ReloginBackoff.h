// The pace of re-logins after failed ones: after the n-th failure in a row
// the next attempt waits first * 2^(n-1), at most `longest` (5 s, 10 s,
// 20 s, 40 s, 80 s, 160 s, then three minutes by default). That growing
// pause holds the attempts nobody asked for (the retry while uploads wait);
// a request that needs the service brings the next attempt forward, to
// `first` after the last failure (requestWaitingUntil). A success starts
// over. Times are
// read from the process clock (Clock.h), so tests move them by hand; the
// steps themselves can be set for tests.
//
// Threads: every member may be called from any thread; one internal mutex
// guards the state and is never held while anything else is taken.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "foundation/Clock.h"
#include "foundation/RankedMutex.h"

namespace korimo {

class ReloginBackoff {
 public:
  struct Steps {
    std::chrono::milliseconds first{5000};
    std::chrono::milliseconds longest{180000};
  };

  ReloginBackoff() = default;
  explicit ReloginBackoff(Steps steps) : steps_(steps) {}

  void setSteps(Steps steps);
  // When an attempt must still wait at `now`: the time it may go out.
  std::optional<Time> waitingUntil(Time now) const;
  // When an attempt a request asks for must still wait at `now`: `first`
  // after the last failure.
  std::optional<Time> requestWaitingUntil(Time now) const;
  // Records a failed attempt made at `now`; answers the pause before the
  // next one.
  std::chrono::milliseconds failed(Time now);
  void succeeded();
  int failuresInARow() const;

 private:
  mutable RankedMutex mu_{lockRank::relogin, "ReloginBackoff::mu_"};
  // protects the following
  Steps steps_;
  int failures_ = 0;
  std::optional<Time> next_;
  std::optional<Time> lastFailure_;
};

}  // namespace korimo

// Failed uploads wait out the pause before their next attempt here, outside
// the connection's upload queue: a pause holds no place of the queue, so
// uploads that keep failing never keep the others from going.
//
// One thread of the process watches every pause. A pause ends at its time,
// or sooner when its wake condition holds; the condition is looked at again
// whenever the signal it names is notified (a stop, a login), and at least
// once a second. What follows a pause runs on a serial queue, never on the
// watching thread.
//
// Lock: `mu_` (a leaf) guards the list of pauses and the wake flag; the wake
// conditions and the follow-ups run without it. Lock order: docs/locking.md.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "foundation/Clock.h"
#include "foundation/DispatchQueue.h"
#include "foundation/RankedMutex.h"
#include "foundation/WakeSignal.h"

namespace korimo {

class RetryPauses {
 public:
  // The pauses of the process. Never destroyed.
  static RetryPauses& shared();

  // Waits until `until`, or until `wakeEarly()` holds (looked at after each
  // notify() of `signal` and once a second), then runs `then` on the pause
  // queue. `wakeEarly` runs on the watching thread with no lock held and
  // must be short.
  void add(Time until, const WakeSignal& signal, std::function<bool()> wakeEarly, Task then);

  RetryPauses(const RetryPauses&) = delete;
  RetryPauses& operator=(const RetryPauses&) = delete;

 private:
  RetryPauses();
  void run();

  struct Pause {
    Time until;
    std::function<bool()> wakeEarly;
    Task then;
    WakeSignal::Watch watch;
  };

  RankedMutex mu_{lockRank::leaf, "RetryPauses::mu_"};
  std::condition_variable_any changed_;
  // protects the following
  std::list<Pause> pauses_;
  bool kicked_ = false;

  const std::shared_ptr<DispatchQueue> followUps_;
};

}  // namespace korimo

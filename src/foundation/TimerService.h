// One thread that calls closures at given times of the process clock. The
// closures run on that thread and must be short: they hand work on to a
// queue. Dispatch timers and asyncAfter are built on it.
//
// Lock: `mu_` guards the schedule; closures run without it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/Clock.h"
#include "foundation/RankedMutex.h"

namespace korimo {

class TimerService {
 public:
  using TimerId = std::uint64_t;

  // The service of the process, on Clock::shared(). Never destroyed.
  static TimerService& shared();

  explicit TimerService(Clock& clock);
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Calls `fn` on the service thread once the clock reaches `deadline` (at
  // once when it already has). Thread-safe.
  TimerId schedule(Time deadline, std::function<void()> fn);

  // Forgets a scheduled call; answers false when it already ran or was
  // forgotten. A call that is running now is not waited for.
  bool cancel(TimerId id);

 private:
  void run();

  Clock& clock_;
  Clock::ListenerId listener_ = 0;
  RankedMutex mu_{lockRank::timerService, "TimerService::mu_"};
  std::condition_variable_any changed_;
  // protects the following
  std::multimap<Time, std::pair<TimerId, std::function<void()>>> due_;
  std::map<TimerId, Time> deadlines_;
  TimerId nextId_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korimo

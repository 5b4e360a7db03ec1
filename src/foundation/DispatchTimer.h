// The program's one timer: repeating, or finitely repeating, firing a closure
// on a given queue, with pause and resume that keep the time already spent in
// the current period, and a completion handler that tells whether the timer
// ran out or was invalidated. All times are whole milliseconds of the process
// clock.
//
// Life: a started timer keeps itself alive (its source holds it) until it ends
// or is paused or invalidated; the owner keeps a paused one.
//
// Lock: `mu_` guards the fields below it. The invocation block and the
// completion handler run on `queue` without it, so they may call start, pause,
// resume and invalidate on their own timer. The owner calls the control
// operations from one thread at a time (or from the handlers).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/Clock.h"
#include "foundation/DispatchQueue.h"
#include "foundation/RankedMutex.h"
#include "foundation/TimerSource.h"

namespace korimo {

class DispatchTimer : public std::enable_shared_from_this<DispatchTimer> {
 public:
  enum class Status { notStarted = 0, active = 1, paused = 2, done = 3, invalidated = 4 };
  using Block = std::function<void(DispatchTimer&)>;

  // Full initializer. The first deadline is now + interval + delay (a delay
  // below -interval counts as -interval). Not started.
  static std::shared_ptr<DispatchTimer> make(std::uint64_t interval, std::int64_t delay,
                                             std::uint64_t leeway,
                                             std::shared_ptr<DispatchQueue> queue, bool isFinite,
                                             std::uint64_t fireCount, std::any userInfo,
                                             Block completionHandler, Block invocationBlock);

  // Factories: delay and leeway 0, no user info and no completion handler.
  static std::shared_ptr<DispatchTimer> timer(std::uint64_t interval,
                                              std::shared_ptr<DispatchQueue> queue, bool repeats,
                                              Block block);
  static std::shared_ptr<DispatchTimer> timer(std::uint64_t interval,
                                              std::shared_ptr<DispatchQueue> queue,
                                              std::uint64_t fireCount, Block block);
  static std::shared_ptr<DispatchTimer> scheduledTimer(std::uint64_t interval,
                                                       std::shared_ptr<DispatchQueue> queue,
                                                       bool repeats, Block block);
  static std::shared_ptr<DispatchTimer> scheduledTimer(std::uint64_t interval,
                                                       std::shared_ptr<DispatchQueue> queue,
                                                       std::uint64_t fireCount, Block block);
  static std::shared_ptr<DispatchTimer> scheduledTimer(
      std::uint64_t interval, std::int64_t delay, std::uint64_t leeway,
      std::shared_ptr<DispatchQueue> queue, bool isFinite, std::uint64_t fireCount,
      std::any userInfo, Block completionHandler, Block invocationBlock);

  std::uint64_t remainingFireCount() const;
  Status status() const;
  std::optional<Time> startDate() const;
  std::uint64_t interval() const;
  void setInterval(std::uint64_t ms);  // takes effect at the next resume
  Block completionHandler() const;
  void setCompletionHandler(Block handler);
  std::any userInfo() const;
  void setUserInfo(std::any info);
  bool isFinite() const { return isFinite_; }
  std::uint64_t fireCount() const { return fireCount_; }
  const std::shared_ptr<DispatchQueue>& queue() const { return queue_; }

  bool hasStarted() const;
  // startDate in seconds since 1970; none before start().
  std::optional<double> startTimestamp() const;

  // Sets the source to fire first at now + delay, then every interval.
  void schedule(std::uint64_t interval, std::int64_t delay, std::uint64_t leeway);

  void start();       // only from notStarted
  void pause();       // only from active; no completion handler runs
  void resume();      // only from paused; keeps the time spent before the pause
  // Ends the timer: status becomes invalidated and the completion handler
  // (`completion` when given) runs once on the queue.
  void invalidate(Block completion = nullptr);

  // Two timers are equal when they use the same source.
  friend bool operator==(const DispatchTimer& a, const DispatchTimer& b) {
    return a.source() == b.source();
  }

 private:
  DispatchTimer(std::uint64_t interval, std::shared_ptr<DispatchQueue> queue, bool isFinite,
                std::uint64_t fireCount, std::any userInfo, Block completionHandler,
                Block invocationBlock);
  std::shared_ptr<TimerSource> source() const;
  void fire();
  void sourceCancelled();

  const std::shared_ptr<DispatchQueue> queue_;
  const bool isFinite_;
  const std::uint64_t fireCount_;
  const Block invocationBlock_;

  mutable RankedMutex mu_{lockRank::queue, "DispatchTimer::mu_"};
  // protects the following
  std::shared_ptr<TimerSource> _timerSource;
  bool _isInvalidating = false;
  std::optional<Time> _lastActiveDate;
  double _elapsedAccumulatedTime = 0;  // ms
  std::uint64_t remainingFireCount_;
  Status status_ = Status::notStarted;
  std::optional<Time> startDate_;
  std::uint64_t interval_;
  Block completionHandler_;
  std::any userInfo_;
};

}  // namespace korimo

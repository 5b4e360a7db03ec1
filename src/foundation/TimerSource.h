// A timer source: calls its event handler on a queue at a first deadline and
// then every interval, until cancelled. Created suspended; resume() starts it.
// Fires that come while the handler is still queued or running are merged
// into that one call. After cancel() no new call of the event handler starts;
// the cancel handler then runs once on the queue, after a running event
// handler has returned, and both handlers are released.
//
// Lock: `mu_` guards every field below it; handlers run without it, so they
// may call any method of the source, cancel() included.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/Clock.h"
#include "foundation/DispatchQueue.h"
#include "foundation/RankedMutex.h"
#include "foundation/TimerService.h"

namespace korimo {

class TimerSource : public std::enable_shared_from_this<TimerSource> {
 public:
  static std::shared_ptr<TimerSource> make(std::shared_ptr<DispatchQueue> queue);
  ~TimerSource();

  // First call at `start`, then every `interval` (a zero interval fires
  // once). `leeway` is allowed lateness; this source is never early.
  void setTimer(Time start, std::chrono::nanoseconds interval, std::chrono::nanoseconds leeway);
  void setEventHandler(std::function<void()> handler);
  void setCancelHandler(std::function<void()> handler);

  void resume();
  void cancel();
  bool isCancelled() const;

 private:
  explicit TimerSource(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}
  void arm();          // caller holds mu_
  void onDeadline();   // on the timer service thread
  void deliver();      // on the queue
  void finishCancel(); // caller holds mu_: queue the cancel handler once

  const std::shared_ptr<DispatchQueue> queue_;
  mutable RankedMutex mu_{lockRank::queue, "TimerSource::mu_"};
  // protects the following
  std::function<void()> event_;
  std::function<void()> cancelHandler_;
  Time next_{};
  std::chrono::nanoseconds interval_{0};
  bool resumed_ = false;
  bool cancelled_ = false;
  bool cancelQueued_ = false;
  bool deliveryPending_ = false;  // an event call is queued or running
  TimerService::TimerId armed_ = 0;
};

}  // namespace korimo

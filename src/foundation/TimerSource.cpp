/*
 * Builds a repeating, cancellable source from the one-shot timers of TimerService. arm schedules
 * onDeadline on the service thread, which arms the next fire and puts deliver on the queue, where
 * the event handler runs. deliveryPending_ merges fires and decides who completes a cancellation:
 * cancel itself when no delivery is pending, otherwise the pending deliver.
 */
#include "foundation/TimerSource.h"

namespace korimo {

std::shared_ptr<TimerSource> TimerSource::make(std::shared_ptr<DispatchQueue> queue) {
  return std::shared_ptr<TimerSource>(new TimerSource(std::move(queue)));
}

TimerSource::~TimerSource() {
  if (armed_ != 0) TimerService::shared().cancel(armed_);
}

void TimerSource::setTimer(Time start, std::chrono::nanoseconds interval,
                           std::chrono::nanoseconds /*leeway*/) {
  std::lock_guard g(mu_);
  next_ = start;
  interval_ = interval;
  if (resumed_ && !cancelled_) arm();
}

void TimerSource::setEventHandler(std::function<void()> handler) {
  std::lock_guard g(mu_);
  if (!cancelled_) event_ = std::move(handler);
}

void TimerSource::setCancelHandler(std::function<void()> handler) {
  std::function<void()> old;  // released after the lock
  std::lock_guard g(mu_);
  // Between cancel() and the end of a pending delivery a new cancel handler is still accepted;
  // after that it would never run.
  if (cancelQueued_) return;
  old = std::move(cancelHandler_);
  cancelHandler_ = std::move(handler);
}

void TimerSource::resume() {
  std::lock_guard g(mu_);
  if (resumed_ || cancelled_) return;
  resumed_ = true;
  arm();
}

bool TimerSource::isCancelled() const {
  std::lock_guard g(mu_);
  return cancelled_;
}

void TimerSource::arm() {
  if (armed_ != 0) TimerService::shared().cancel(armed_);
  // A weak reference, so a waiting timer does not keep the source alive.
  std::weak_ptr<TimerSource> weak = weak_from_this();
  armed_ = TimerService::shared().schedule(next_, [weak] {
    if (auto self = weak.lock()) self->onDeadline();
  });
}

void TimerSource::onDeadline() {
  std::lock_guard g(mu_);
  armed_ = 0;
  if (cancelled_) return;
  if (interval_.count() > 0) {
    // Keep to the original grid; missed fires are merged into this one.
    Time now = Clock::shared().now();
    auto step = std::chrono::duration_cast<Time::duration>(interval_);
    // With next_ 100, a step of 10 and now 137, next_ becomes 110, behind is 27 / 10 + 1 = 3, and
    // the next fire is at 140.
    next_ += step;
    if (next_ <= now) {
      auto behind = (now - next_) / step + 1;
      next_ += step * behind;
    }
    arm();
  }
  if (deliveryPending_) return;
  deliveryPending_ = true;
  // The strong reference keeps the source alive until deliver has run.
  queue_->async([self = shared_from_this()] { self->deliver(); });
}

void TimerSource::deliver() {
  std::function<void()> handler;
  {
    std::lock_guard g(mu_);
    if (cancelled_) {
      deliveryPending_ = false;
      finishCancel();
      return;
    }
    // Copied, so the handler may replace or cancel itself while it runs.
    handler = event_;
  }
  if (handler) handler();
  // Captures are released outside mu_, since their destructors may call the source.
  handler = nullptr;
  std::lock_guard g(mu_);
  deliveryPending_ = false;
  if (cancelled_) finishCancel();
}

void TimerSource::cancel() {
  std::lock_guard g(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  if (armed_ != 0) {
    TimerService::shared().cancel(armed_);
    armed_ = 0;
  }
  if (!deliveryPending_) finishCancel();
}

void TimerSource::finishCancel() {
  if (cancelQueued_) return;
  cancelQueued_ = true;
  // Both handlers leave the source now; the cancel handler runs on the queue.
  auto handler = std::move(cancelHandler_);
  // A moved-from std::function has an unspecified state, so it is emptied explicitly.
  cancelHandler_ = nullptr;
  auto event = std::move(event_);
  event_ = nullptr;
  // Queued even without a cancel handler, so that the captures of the event handler are released
  // on the queue and not under mu_.
  queue_->async([handler = std::move(handler), event = std::move(event)]() mutable {
    if (handler) handler();
    handler = nullptr;
    event = nullptr;
  });
}

}  // namespace korimo

/*
 * Drives a replaceable TimerSource and keeps the timer's state beside it. make() sets up the
 * source, start() lets it run, and each event reaches fire(), which calls the invocation block and
 * cancels the source once a finite count is used up. Cancelling leads to sourceCancelled(), which
 * settles the final status and calls the completion handler. pause() discards the source without
 * that ending, and resume() builds a new one for the rest of the period. Source calls and handlers
 * run after mu_ is released, since handlers may call back into the timer.
 */
#include "foundation/DispatchTimer.h"

namespace korimo {

namespace {

std::chrono::nanoseconds ms(std::int64_t value) { return std::chrono::milliseconds(value); }

}  // namespace

DispatchTimer::DispatchTimer(std::uint64_t interval, std::shared_ptr<DispatchQueue> queue,
                             bool isFinite, std::uint64_t fireCount, std::any userInfo,
                             Block completionHandler, Block invocationBlock)
    : queue_(std::move(queue)),
      isFinite_(isFinite),
      fireCount_(fireCount),
      invocationBlock_(std::move(invocationBlock)),
      remainingFireCount_(fireCount),
      interval_(interval),
      completionHandler_(std::move(completionHandler)),
      userInfo_(std::move(userInfo)) {}

// Construction has two steps because schedule() calls shared_from_this(), which works only once a
// shared_ptr owns the timer. The first deadline is counted from this call, not from start().
std::shared_ptr<DispatchTimer> DispatchTimer::make(std::uint64_t interval, std::int64_t delay,
                                                   std::uint64_t leeway,
                                                   std::shared_ptr<DispatchQueue> queue,
                                                   bool isFinite, std::uint64_t fireCount,
                                                   std::any userInfo, Block completionHandler,
                                                   Block invocationBlock) {
  std::shared_ptr<DispatchTimer> timer(new DispatchTimer(interval, queue, isFinite, fireCount,
                                                         std::move(userInfo),
                                                         std::move(completionHandler),
                                                         std::move(invocationBlock)));
  timer->_timerSource = TimerSource::make(std::move(queue));
  // The first deadline is never before now.
  auto signedInterval = static_cast<std::int64_t>(interval);
  // With interval 1000 and delay -1500, delay becomes -1000, so the first deadline is now + 0
  // rather than 500 ms in the past.
  if (delay < 0 && signedInterval < -delay) delay = -signedInterval;
  timer->schedule(interval, signedInterval + delay, leeway);
  return timer;
}

std::shared_ptr<DispatchTimer> DispatchTimer::timer(std::uint64_t interval,
                                                    std::shared_ptr<DispatchQueue> queue,
                                                    bool repeats, Block block) {
  // A repeating timer passes a count of 0 that fire() never looks at, because it returns early
  // when isFinite_ is false; a one-shot is a finite timer with count 1.
  return make(interval, 0, 0, std::move(queue), !repeats, repeats ? 0 : 1, {}, nullptr,
              std::move(block));
}

std::shared_ptr<DispatchTimer> DispatchTimer::timer(std::uint64_t interval,
                                                    std::shared_ptr<DispatchQueue> queue,
                                                    std::uint64_t fireCount, Block block) {
  return make(interval, 0, 0, std::move(queue), true, fireCount, {}, nullptr, std::move(block));
}

std::shared_ptr<DispatchTimer> DispatchTimer::scheduledTimer(std::uint64_t interval,
                                                             std::shared_ptr<DispatchQueue> queue,
                                                             bool repeats, Block block) {
  auto t = timer(interval, std::move(queue), repeats, std::move(block));
  t->start();
  return t;
}

std::shared_ptr<DispatchTimer> DispatchTimer::scheduledTimer(std::uint64_t interval,
                                                             std::shared_ptr<DispatchQueue> queue,
                                                             std::uint64_t fireCount, Block block) {
  auto t = timer(interval, std::move(queue), fireCount, std::move(block));
  t->start();
  return t;
}

std::shared_ptr<DispatchTimer> DispatchTimer::scheduledTimer(
    std::uint64_t interval, std::int64_t delay, std::uint64_t leeway,
    std::shared_ptr<DispatchQueue> queue, bool isFinite, std::uint64_t fireCount,
    std::any userInfo, Block completionHandler, Block invocationBlock) {
  auto t = make(interval, delay, leeway, std::move(queue), isFinite, fireCount,
                std::move(userInfo), std::move(completionHandler), std::move(invocationBlock));
  t->start();
  return t;
}

std::uint64_t DispatchTimer::remainingFireCount() const {
  std::lock_guard g(mu_);
  return remainingFireCount_;
}

DispatchTimer::Status DispatchTimer::status() const {
  std::lock_guard g(mu_);
  return status_;
}

std::optional<Time> DispatchTimer::startDate() const {
  std::lock_guard g(mu_);
  return startDate_;
}

std::uint64_t DispatchTimer::interval() const {
  std::lock_guard g(mu_);
  return interval_;
}

void DispatchTimer::setInterval(std::uint64_t value) {
  std::lock_guard g(mu_);
  interval_ = value;
}

DispatchTimer::Block DispatchTimer::completionHandler() const {
  std::lock_guard g(mu_);
  return completionHandler_;
}

void DispatchTimer::setCompletionHandler(Block handler) {
  std::lock_guard g(mu_);
  completionHandler_ = std::move(handler);
}

std::any DispatchTimer::userInfo() const {
  std::lock_guard g(mu_);
  return userInfo_;
}

void DispatchTimer::setUserInfo(std::any info) {
  std::lock_guard g(mu_);
  userInfo_ = std::move(info);
}

bool DispatchTimer::hasStarted() const { return status() != Status::notStarted; }

std::optional<double> DispatchTimer::startTimestamp() const {
  auto date = startDate();
  if (!date) return std::nullopt;
  return timeIntervalSince1970(*date);
}

// Answers a copy taken under the lock, because resume() replaces _timerSource.
std::shared_ptr<TimerSource> DispatchTimer::source() const {
  std::lock_guard g(mu_);
  return _timerSource;
}

// Touches only the source, not interval_ or status_. It takes mu_ through source(), so callers
// must not hold the lock.
void DispatchTimer::schedule(std::uint64_t interval, std::int64_t delay, std::uint64_t leeway) {
  auto src = source();
  src->setTimer(Clock::shared().now() + std::chrono::duration_cast<Time::duration>(ms(delay)),
                ms(static_cast<std::int64_t>(interval)), ms(static_cast<std::int64_t>(leeway)));
  // The handlers hold the timer: it lives while its source does.
  auto self = shared_from_this();
  src->setEventHandler([self] { self->fire(); });
  src->setCancelHandler([self] { self->sourceCancelled(); });
}

void DispatchTimer::start() {
  std::shared_ptr<TimerSource> src;
  {
    std::lock_guard g(mu_);
    // A second start() changes nothing, so startDate_ keeps the first start even across pauses.
    if (status_ != Status::notStarted) return;
    Time now = Clock::shared().now();
    startDate_ = now;
    _lastActiveDate = now;
    status_ = Status::active;
    src = _timerSource;
  }
  src->resume();
}

void DispatchTimer::pause() {
  std::shared_ptr<TimerSource> src;
  {
    std::lock_guard g(mu_);
    if (status_ != Status::active) return;
    status_ = Status::paused;
    // Adds to the sum rather than setting it: a period may be paused several times, and only
    // fire() resets it to zero.
    if (_lastActiveDate) {
      _elapsedAccumulatedTime +=
          std::chrono::duration<double, std::milli>(Clock::shared().now() - *_lastActiveDate).count();
    }
    src = _timerSource;
  }
  // The handler is replaced before cancelling; otherwise sourceCancelled() would mark the timer
  // done and call the completion handler. Dropping it also removes one of the source's references
  // to the timer.
  src->setCancelHandler([] {});
  src->cancel();
}

void DispatchTimer::resume() {
  std::shared_ptr<TimerSource> src;
  std::uint64_t period;
  std::int64_t delay;
  {
    std::lock_guard g(mu_);
    if (status_ != Status::paused) return;
    // The old source was cancelled by pause(), so a new one is needed. Since equality compares
    // sources, it changes here too.
    _timerSource = TimerSource::make(queue_);
    src = _timerSource;
    period = interval_;
    auto elapsed = static_cast<std::int64_t>(_elapsedAccumulatedTime);
    auto signedPeriod = static_cast<std::int64_t>(period);
    // With a period of 1000 ms and 300 ms already spent, the next fire is 700 ms away. If
    // setInterval() shortened the period to 200 during the pause, the delay is 0 and it is due at
    // once.
    delay = elapsed >= signedPeriod ? 0 : signedPeriod - elapsed;
  }
  schedule(period, delay, 0);
  {
    // Marked active before the source runs, so that a pause() from the first invocation block
    // finds an active timer and is not ignored.
    std::lock_guard g(mu_);
    _lastActiveDate = Clock::shared().now();
    status_ = Status::active;
  }
  src->resume();
}

// Only requests the end: status_ changes later, in sourceCancelled(), which tells this cancel from
// a natural end by _isInvalidating. The flag must therefore be set before cancel(). A null
// completion keeps the stored handler.
void DispatchTimer::invalidate(Block completion) {
  std::shared_ptr<TimerSource> src;
  {
    std::lock_guard g(mu_);
    _isInvalidating = true;
    if (completion) completionHandler_ = std::move(completion);
    src = _timerSource;
  }
  src->cancel();
}

void DispatchTimer::fire() {
  {
    std::lock_guard g(mu_);
    // A new period starts here, before the block runs, so a pause() inside the block counts time
    // from this fire on.
    _elapsedAccumulatedTime = 0;
    _lastActiveDate = Clock::shared().now();
  }
  if (invocationBlock_) invocationBlock_(*this);
  if (!isFinite_) return;
  // The source is read after the block, which may have replaced it through pause() and resume(). A
  // count of 3 goes to 2, 1, 0 and cancels after the third block.
  std::shared_ptr<TimerSource> src;
  {
    std::lock_guard g(mu_);
    // A finite timer made with a count of 0 fires once, like a count of 1.
    if (remainingFireCount_ > 0) --remainingFireCount_;
    if (remainingFireCount_ == 0) src = _timerSource;
  }
  if (src) src->cancel();
}

void DispatchTimer::sourceCancelled() {
  Block completion;
  {
    std::lock_guard g(mu_);
    if (_isInvalidating) {
      status_ = Status::invalidated;
      _isInvalidating = false;
    } else {
      status_ = Status::done;
    }
    // Copied so the handler runs without mu_ and survives a setCompletionHandler() call made from
    // inside it.
    completion = completionHandler_;
  }
  if (completion) completion(*this);
}

}  // namespace korimo

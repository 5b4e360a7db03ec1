#include "foundation/Clock.h"

#include <algorithm>
#include <vector>

namespace korimo {

Clock& Clock::shared() {
  static Clock* clock = new Clock();  // never destroyed: timers may read it at exit
  return *clock;
}

Clock::Clock()
    : base_(std::chrono::system_clock::now()), steadyBase_(std::chrono::steady_clock::now()) {}

Time Clock::now() const {
  std::lock_guard g(mu_);
  auto realSpan = std::chrono::steady_clock::now() - steadyBase_;
  auto span = std::chrono::duration_cast<Time::duration>(
      std::chrono::duration<double, std::nano>(realSpan) * scale_);
  return base_ + span;
}

void Clock::setScale(double scale) {
  if (!(scale > 0)) return;
  Time current = now();
  {
    std::lock_guard g(mu_);
    base_ = current;
    steadyBase_ = std::chrono::steady_clock::now();
    scale_ = scale;
  }
  notifyListeners();
}

double Clock::scale() const {
  std::lock_guard g(mu_);
  return scale_;
}

void Clock::advance(std::chrono::nanoseconds span) {
  {
    std::lock_guard g(mu_);
    base_ += std::chrono::duration_cast<Time::duration>(span);
  }
  notifyListeners();
}

std::chrono::nanoseconds Clock::realDuration(std::chrono::nanoseconds span) const {
  if (span.count() <= 0) return std::chrono::nanoseconds(0);
  std::lock_guard g(mu_);
  // A nearly stopped clock turns long spans into more real time than fits;
  // a year of real time is as good as for ever for any sleeper.
  double real = static_cast<double>(span.count()) / scale_;
  constexpr double longest = 365.0 * 24 * 3600 * 1e9;
  if (!(real < longest)) real = longest;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(real));
}

void Clock::sleepFor(std::chrono::nanoseconds span) const {
  // A lock of its own that nothing else takes: it needs no rank.
  std::mutex mu;
  std::condition_variable_any never;
  std::unique_lock<std::mutex> lock(mu);
  waitFor(never, lock, span, [] { return false; });
}

struct Clock::ChangeWake::Hook {
  // Taken by the clock's listener only, before the waiter's lock, with no
  // other lock of ours held: left out of the rank check, as it ranks below
  // whatever lock the waiter uses.
  std::mutex mu;
  std::condition_variable_any* cv;
  std::function<void()> touchWaiterLock;
  bool live = true;  // protected by mu
};

Clock::ChangeWake::ChangeWake(const Clock& clock, std::condition_variable_any& cv,
                              std::function<void()> touchWaiterLock)
    : clock_(clock), hook_(std::make_shared<Hook>()) {
  hook_->cv = &cv;
  hook_->touchWaiterLock = std::move(touchWaiterLock);
  listener_ = clock_.addChangeListener([hook = hook_] {
    std::lock_guard<std::mutex> g(hook->mu);
    if (!hook->live) return;
    // Taken and left so that a waiter between its look at the clock and
    // its wait gets the wake-up.
    hook->touchWaiterLock();
    hook->cv->notify_all();
  });
}

Clock::ChangeWake::~ChangeWake() {
  {
    std::lock_guard<std::mutex> g(hook_->mu);
    hook_->live = false;
  }
  clock_.removeChangeListener(listener_);
}

Clock::ListenerId Clock::addChangeListener(std::function<void()> listener) const {
  std::lock_guard g(mu_);
  ListenerId id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void Clock::removeChangeListener(ListenerId id) const {
  std::lock_guard g(mu_);
  listeners_.erase(id);
}

void Clock::notifyListeners() {
  std::vector<std::function<void()>> copy;
  {
    std::lock_guard g(mu_);
    for (auto& [id, fn] : listeners_) copy.push_back(fn);
  }
  for (auto& fn : copy) fn();
}

}  // namespace korimo

#include "foundation/Clock.h"

#include <algorithm>
#include <thread>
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
  // Sleeps in short real steps so a scale change or a jump made meanwhile
  // is noticed.
  Time deadline = now() + std::chrono::duration_cast<Time::duration>(span);
  for (;;) {
    auto left = deadline - now();
    if (left <= Time::duration::zero()) return;
    auto real = std::min<std::chrono::nanoseconds>(
        realDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(left)),
        std::chrono::milliseconds(50));
    std::this_thread::sleep_for(real);
  }
}

Clock::ListenerId Clock::addChangeListener(std::function<void()> listener) {
  std::lock_guard g(mu_);
  ListenerId id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void Clock::removeChangeListener(ListenerId id) {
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

/*
 * Keeps the earliest time of the next attempt as one value derived from the failures in a row:
 * failed() sets it, the waiting queries compare the caller's `now` with it, and succeeded() clears
 * it.
 */
#include "backend/ReloginBackoff.h"

#include <algorithm>

namespace korimo {

void ReloginBackoff::setSteps(Steps steps) {
  std::lock_guard hold(mu_);
  steps_.first = std::max(steps.first, std::chrono::milliseconds(1));
  steps_.longest = std::max(steps.longest, steps_.first);
}

std::optional<Time> ReloginBackoff::waitingUntil(Time now) const {
  std::lock_guard hold(mu_);
  if (next_ && now < *next_) return next_;
  return std::nullopt;
}

std::optional<Time> ReloginBackoff::requestWaitingUntil(Time now) const {
  std::lock_guard hold(mu_);
  if (!next_ || !lastFailure_) return std::nullopt;
  // The smaller time wins because `next_` keeps the steps it was computed with, even if setSteps
  // has since raised `first`.
  const Time soonest = std::min(*next_, *lastFailure_ + std::chrono::duration_cast<Time::duration>(steps_.first));
  if (now < soonest) return soonest;
  return std::nullopt;
}

std::chrono::milliseconds ReloginBackoff::failed(Time now) {
  std::lock_guard hold(mu_);
  ++failures_;
  lastFailure_ = now;
  std::chrono::milliseconds pause = steps_.first;
  // Ending at `longest` bounds the doubling: by default the 7th failure reaches 320 s, cut to 180
  // s below.
  for (int i = 1; i < failures_ && pause < steps_.longest; ++i) pause *= 2;
  pause = std::min(pause, steps_.longest);
  next_ = now + std::chrono::duration_cast<Time::duration>(pause);
  return pause;
}

void ReloginBackoff::succeeded() {
  std::lock_guard hold(mu_);
  failures_ = 0;
  next_.reset();
  lastFailure_.reset();
}

int ReloginBackoff::failuresInARow() const {
  std::lock_guard hold(mu_);
  return failures_;
}

}  // namespace korimo

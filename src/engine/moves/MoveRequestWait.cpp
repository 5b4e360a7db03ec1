#include "engine/moves/MoveRequestWait.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "foundation/Constants.h"
#include "foundation/Deadline.h"

namespace korimo {

namespace {

std::chrono::nanoseconds requestWait() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(transferWaitTimeout));
}

}  // namespace

MoveRequestWait::MoveRequestWait(double firstWait) : firstWait_(firstWait) {}

Result<std::shared_ptr<fileAttributes>> MoveRequestWait::waitForAnswer() {
  std::unique_lock lock(mu_);
  Clock& clock = Clock::shared();
  // Within the call's deadline too: a move still running then is answered
  // as done below and carried on.
  (void)clock.waitFor(cv_, lock, Deadline::in(firstWait_).left(), [&] { return finished_ || claimed_; });
  // Claimed: the answer comes, at the latest by the claim's end (which the
  // attempt may move on while it settles its answer), and never after the
  // call's deadline: the claim's error is answered then, and the move back
  // is carried on to its end.
  while (claimed_ && !finished_) {
    const Time until = claimedUntil_;
    const std::chrono::nanoseconds left = Deadline::at(until).left();
    if (left <= std::chrono::nanoseconds::zero()) break;
    (void)clock.waitFor(cv_, lock, left, [&] { return finished_ || claimedUntil_ != until; });
  }
  if (!finished_ && !claimed_) {
    // Still running: answered as done; the attempt carries the move on.
    abandoned_ = true;
    return std::shared_ptr<fileAttributes>();
  }
  if (error_) return *error_;
  return attributes_;
}

bool MoveRequestWait::claim(const Error& meanwhile) {
  {
    std::lock_guard g(mu_);
    if (abandoned_) return false;
    if (!claimed_) {
      claimed_ = true;
      claimedUntil_ = Clock::shared().now() + std::chrono::duration_cast<Time::duration>(requestWait());
    }
    attributes_.reset();
    error_ = meanwhile;
  }
  cv_.notify_all();
  return true;
}

Time MoveRequestWait::answerBy() const {
  std::lock_guard g(mu_);
  return claimedUntil_;
}

bool MoveRequestWait::takeAnswer(const Result<std::shared_ptr<fileAttributes>>& answer) {
  {
    std::lock_guard g(mu_);
    if (abandoned_) return false;
    claimed_ = true;
    claimedUntil_ =
        std::max(claimedUntil_, Clock::shared().now() + std::chrono::duration_cast<Time::duration>(requestWait()));
    if (answer) {
      attributes_ = answer.value();
      error_.reset();
    } else {
      attributes_.reset();
      error_ = answer.error();
    }
  }
  cv_.notify_all();
  return true;
}

void MoveRequestWait::followed() {
  {
    std::lock_guard g(mu_);
    followed_ = true;
  }
  cv_.notify_all();
}

void MoveRequestWait::waitFollowed() {
  std::unique_lock lock(mu_);
  (void)Clock::shared().waitFor(cv_, lock, requestWait(), [&] { return followed_; });
}

void MoveRequestWait::finish() {
  {
    std::lock_guard g(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

}  // namespace korimo

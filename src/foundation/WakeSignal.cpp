/*
 * Counts notifications and runs registered callbacks through one shared state, which notifiers and
 * watches hold only weakly.
 */
#include "foundation/WakeSignal.h"

namespace korimo {

void WakeSignalState::notify() {
  {
    std::lock_guard g(mu);
    // A waiter reads this count before it tests its condition: if it saw 4 and this makes 5, its
    // wait ends at once.
    ++generationLocked;
  }
  cv.notify_all();
  std::lock_guard g(watchMu);
  for (auto& [id, fn] : watches) fn();
}

std::function<void()> WakeSignal::notifier() const {
  return [weak = std::weak_ptr<WakeSignalState>(state_)] {
    if (auto state = weak.lock()) state->notify();
  };
}

WakeSignal::Watch WakeSignal::watch(std::function<void()> fn) const {
  Watch w;
  std::lock_guard g(state_->watchMu);
  w.id_ = state_->nextWatch++;
  w.state_ = state_;
  state_->watches.emplace(w.id_, std::move(fn));
  return w;
}

WakeSignal::Watch::Watch(Watch&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {
  other.state_.reset();
}

WakeSignal::Watch& WakeSignal::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.state_.reset();
  }
  return *this;
}

WakeSignal::Watch::~Watch() { drop(); }

void WakeSignal::Watch::drop() {
  std::function<void()> dropped;  // destroyed after the lock is left
  if (auto state = state_.lock()) {
    // notify() holds this lock while it runs the callbacks, so once drop() returns, the callback
    // is neither running nor called again.
    std::lock_guard g(state->watchMu);
    auto found = state->watches.find(id_);
    if (found != state->watches.end()) {
      dropped = std::move(found->second);
      state->watches.erase(found);
    }
  }
  state_.reset();
}

}  // namespace korimo

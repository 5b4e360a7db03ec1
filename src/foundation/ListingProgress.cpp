/*
 * Records the latest sign of life of a load as raw clock ticks, which fit an atomic, and finds the
 * load to stamp through a thread-local pointer.
 */
#include "foundation/ListingProgress.h"

namespace korimo {

namespace {

thread_local ListingProgress* currentProgress = nullptr;

}  // namespace

ListingProgress::ListingProgress() : last_(Clock::shared().now().time_since_epoch().count()) {}

void ListingProgress::beat() {
  // Stored before the notification, so a woken waiter finds the new stamp.
  last_.store(Clock::shared().now().time_since_epoch().count());
  changes_.notify();
}

void ListingProgress::end() {
  ended_.store(true);
  changes_.notify();
}

Time ListingProgress::last() const { return Time(Time::duration(last_.load())); }

void ListingProgress::notePage() {
  if (currentProgress) currentProgress->beat();
}

ListingProgressScope::ListingProgressScope(std::shared_ptr<ListingProgress> progress)
    : progress_(std::move(progress)), previous_(currentProgress) {
  currentProgress = progress_.get();
}

// Nested scopes must end in reverse order on their own thread.
ListingProgressScope::~ListingProgressScope() { currentProgress = previous_; }

}  // namespace korimo

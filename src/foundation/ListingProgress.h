// The pulse of a folder listing being loaded. A listing of a big folder
// arrives in pages; whoever waits for it gives up only when no page has
// arrived for a while (a stall), never because the whole listing is long.
//
// The load runs on another thread than the waiter. While it runs, a
// ListingProgressScope makes its ListingProgress the current one of that
// thread, so the paged listing deep in the backend reports each page with
// ListingProgress::notePage() without knowing who waits. A thread that
// itself waits for another load (a listing that first needs its parent's)
// passes that load's pages on to its own current progress the same way.
//
// Threads: a ListingProgress is shared between the load and its waiters;
// its stamp and its end mark are atomics, and each beat and the end notify
// its WakeSignal, on which the waiters sleep. The current progress is per
// thread.
#pragma once

#include <atomic>
#include <memory>

#include "foundation/Clock.h"
#include "foundation/WakeSignal.h"

namespace korimo {

class ListingProgress {
 public:
  // Stamped with the current time of the process clock.
  ListingProgress();

  // Stamps the current time and wakes the waiters.
  void beat();
  // The time of the last stamp.
  Time last() const;
  // Marks the load ended and wakes the waiters.
  void end();
  bool ended() const { return ended_.load(); }
  // Notified at each beat and at the end.
  const WakeSignal& changes() const { return changes_; }

  // Stamps the current progress of this thread, if there is one.
  static void notePage();

 private:
  std::atomic<Time::rep> last_;
  std::atomic<bool> ended_{false};
  WakeSignal changes_;
};

// Makes `progress` the current progress of this thread for the scope's life
// (the one before comes back at its end).
class ListingProgressScope {
 public:
  explicit ListingProgressScope(std::shared_ptr<ListingProgress> progress);
  ~ListingProgressScope();
  ListingProgressScope(const ListingProgressScope&) = delete;
  ListingProgressScope& operator=(const ListingProgressScope&) = delete;

 private:
  std::shared_ptr<ListingProgress> progress_;
  ListingProgress* previous_;
};

}  // namespace korimo

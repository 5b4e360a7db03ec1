#include "engine/uploads/RetryPauses.h"

#include <chrono>
#include <thread>
#include <vector>

#include "foundation/PooledQueue.h"

namespace korimo {

namespace {

// The longest the watching thread sleeps without looking at every pause.
constexpr std::chrono::seconds lookRound{1};

}  // namespace

RetryPauses& RetryPauses::shared() {
  // Never destroyed: its thread may still sleep at exit.
  static RetryPauses* const pauses = new RetryPauses();
  return *pauses;
}

RetryPauses::RetryPauses() : followUps_(SerialQueue::make("upload retry queue")) {
  std::thread([this] { run(); }).detach();
}

void RetryPauses::add(Time until, const WakeSignal& signal, std::function<bool()> wakeEarly, Task then) {
  WakeSignal::Watch watch = signal.watch([this] {
    std::lock_guard hold(mu_);
    kicked_ = true;
    changed_.notify_all();
  });
  std::lock_guard hold(mu_);
  pauses_.push_back(Pause{until, std::move(wakeEarly), std::move(then), std::move(watch)});
  kicked_ = true;
  changed_.notify_all();
}

void RetryPauses::run() {
  Clock& clock = Clock::shared();
  for (;;) {
    std::list<Pause> looking;
    {
      std::unique_lock lock(mu_);
      Time next = clock.now() + std::chrono::duration_cast<Time::duration>(lookRound);
      for (const Pause& pause : pauses_) next = std::min(next, pause.until);
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - clock.now());
      if (left > std::chrono::nanoseconds::zero()) clock.waitFor(changed_, lock, left, [&] { return kicked_; });
      kicked_ = false;
      // The wake conditions are asked with no lock held: the pauses are
      // taken out meanwhile, and those not over go back.
      looking.splice(looking.end(), pauses_);
    }
    const Time now = clock.now();
    std::list<Pause> over;
    for (auto it = looking.begin(); it != looking.end();) {
      auto current = it++;
      if (current->until <= now || current->wakeEarly()) over.splice(over.end(), looking, current);
    }
    {
      std::lock_guard hold(mu_);
      pauses_.splice(pauses_.end(), looking);
    }
    // Their watches go here, with no lock held.
    for (Pause& pause : over) {
      pause.watch = WakeSignal::Watch();
      followUps_->async(std::move(pause.then));
    }
  }
}

}  // namespace korimo

/*
 * Works out when a cache entry expires: from the stored moment once expire or refresh has set one,
 * otherwise from the construction time plus the virtual lifetime.
 */
#include "foundation/InternalCacheObj.h"

#include <chrono>
#include <cmath>

namespace korimo {

namespace {
// About 3.15e9 s; counted in nanoseconds that is 3.15e18, below the 64-bit limit of 9.22e18.
constexpr double kLongestLifetime = 100.0 * 365 * 24 * 3600;
}  // namespace

internalCacheObj::internalCacheObj()
    : Monitor(lockRank::cacheAttributes, "internalCacheObj"), createdAt_(Clock::shared().now()) {}

internalCacheObj::~internalCacheObj() = default;

double internalCacheObj::lifetime() const { return 30.0; }

Time internalCacheObj::_datePlusSeconds(Time from, double seconds) {
  // NaN passes the "< 0" test, hence isfinite; an infinite lifetime becomes 0 too, not a century.
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  if (seconds > kLongestLifetime) seconds = kLongestLifetime;
  return from + std::chrono::duration_cast<Time::duration>(Seconds(seconds));
}

Time internalCacheObj::_currentExpireDate() const {
  if (expireDate_) return *expireDate_;
  // Not refreshed or expired yet: the lifetime of the actual class counted
  // from construction.
  return _datePlusSeconds(createdAt_, lifetime());
}

bool internalCacheObj::isExpired() {
  // With "<=" an entry counts as expired right after expire(), even if the clock has not advanced.
  return synchronizedOn(*this, [&] { return _currentExpireDate() <= Clock::shared().now(); });
}

void internalCacheObj::expire() {
  synchronizedOn(*this, [&] { expireDate_ = Clock::shared().now(); });
}

void internalCacheObj::refresh() {
  synchronizedOn(*this, [&] { expireDate_ = _datePlusSeconds(Clock::shared().now(), lifetime()); });
}

Time internalCacheObj::expireDate() {
  return synchronizedOn(*this, [&] { return _currentExpireDate(); });
}

}  // namespace korimo

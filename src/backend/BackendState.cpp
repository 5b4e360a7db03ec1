/*
 * Holds the backend's process-wide state in function-local statics, each built at its first use.
 * The service domain has its own leaf lock and is handed out as a copy, whereas availableBuckets()
 * returns a bare reference, so its caller must hold availableBucketsLock() for as long as it uses
 * the list.
 */
#include "backend/BackendState.h"

#include <mutex>

#include "foundation/RankedMutex.h"

#ifndef KORIMO_SERVICE_DOMAIN
#define KORIMO_SERVICE_DOMAIN "korimo.cloud"
#endif

namespace korimo {

std::string builtInServiceDomain() { return KORIMO_SERVICE_DOMAIN; }

namespace {
RankedMutex domainLock{lockRank::leaf, "domainLock"};
std::string& domainValue() {
  static std::string value = builtInServiceDomain();
  return value;
}
}  // namespace

Monitor& availableBucketsLock() {
  static Monitor lock{lockRank::availableBuckets, "availableBucketsLock"};
  return lock;
}

bool withAvailableBucketsLockWithin(std::chrono::milliseconds wait, const std::function<void()>& body) {
  Monitor& lock = availableBucketsLock();
  if (!lock.try_lock_for(wait)) return false;
  // Adopts the lock already taken by try_lock_for, so that it is released even if body throws.
  std::lock_guard<Monitor> held(lock, std::adopt_lock);
  body();
  return true;
}

Monitor& bucketSettingsLock() {
  static Monitor lock{lockRank::bucketSettings, "bucketSettingsLock"};
  return lock;
}

std::vector<std::string>& availableBuckets() {
  static std::vector<std::string> buckets;
  return buckets;
}

std::string serviceDomain() {
  std::lock_guard hold(domainLock);
  return domainValue();
}

void setServiceDomain(const std::string& domain) {
  std::lock_guard hold(domainLock);
  domainValue() = domain;
}

}  // namespace korimo

// Process-wide state of the storage backend: the service domain, the list of
// the account's special buckets and the lock that guards it together with the
// shared credentials.
//
// Locks: availableBucketsLock() guards availableBuckets() and every access to
// sharedCredentials() (KorimoCredentials.h); the GUI thread takes it only
// through withAvailableBucketsLockWithin. bucketSettingsLock() guards the
// saved bucket connections. Lock order: docs/locking.md.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Monitor.h"

namespace korimo {

// The domain built into the program (the build setting
// KORIMO_SERVICE_DOMAIN). "~/korimo-client.plist" overrides it, and so does
// the environment variable KORIMO_SERVICE_DOMAIN when the property list
// names none (the run script points it at the local test service).
std::string builtInServiceDomain();

Monitor& availableBucketsLock();
Monitor& bucketSettingsLock();

// How long the GUI thread waits for availableBucketsLock at most: its
// holders keep it only for reads and writes of the record (a secret-store
// write among them), never across the network, yet the GUI must not freeze
// if one is slow.
inline constexpr std::chrono::milliseconds guiLockWait{250};
// Runs `body` under availableBucketsLock() when the lock can be had within
// `wait`; answers whether it ran.
bool withAvailableBucketsLockWithin(std::chrono::milliseconds wait, const std::function<void()>& body);

// The account's special bucket names. Guarded by availableBucketsLock().
std::vector<std::string>& availableBuckets();

// The domain every request goes to ("https://s3." + domain, "https://iam." +
// domain, ...). Set once by the class set-up; tests may set it.
std::string serviceDomain();
void setServiceDomain(const std::string& domain);

}  // namespace korimo

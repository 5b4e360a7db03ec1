// Process-wide state of the storage backend: the service domain, the list of
// the account's special buckets and the lock that guards it together with the
// shared credentials.
//
// Locks: availableBucketsLock() guards availableBuckets() and every access to
// sharedCredentials() (KorimoCredentials.h). A connection's
// bucketConnectionsLock may be held while availableBucketsLock is taken, never
// the reverse. bucketSettingsLock() guards the saved bucket connections and is
// never held together with availableBucketsLock.
#pragma once

#include <string>
#include <vector>

#include "foundation/Monitor.h"

namespace korimo {

// Built into the program; a setting overrides it, "~/korimo-client.plist"
// overrides both.
inline constexpr const char* builtInServiceDomain = "korimo.cloud";

Monitor& availableBucketsLock();
Monitor& bucketSettingsLock();

// The account's special bucket names. Guarded by availableBucketsLock().
std::vector<std::string>& availableBuckets();

// The domain every request goes to ("https://s3." + domain, "https://iam." +
// domain, ...). Set once by the class set-up; tests may set it.
std::string serviceDomain();
void setServiceDomain(const std::string& domain);

}  // namespace korimo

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

// The domain built into the program (the build setting
// KORIMO_SERVICE_DOMAIN). "~/korimo-client.plist" overrides it, and so does
// the environment variable KORIMO_SERVICE_DOMAIN when the property list
// names none (the run script points it at the local test service).
std::string builtInServiceDomain();

Monitor& availableBucketsLock();
Monitor& bucketSettingsLock();

// The account's special bucket names. Guarded by availableBucketsLock().
std::vector<std::string>& availableBuckets();

// The domain every request goes to ("https://s3." + domain, "https://iam." +
// domain, ...). Set once by the class set-up; tests may set it.
std::string serviceDomain();
void setServiceDomain(const std::string& domain);

}  // namespace korimo

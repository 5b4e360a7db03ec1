// The process-wide lists of live connections. mountedConnectionList holds the
// connections that are mounted or being mounted; knownConnectionList those
// that have uploads to finish. Membership is by identity. Both lists are
// guarded by one recursive monitor, registryLock(); take it only for short
// list work, never across a mount, an unmount or a remote call.
#pragma once

#include <vector>

#include "engine/ConnectionClass.h"
#include "foundation/Monitor.h"

namespace korimo {

Monitor& registryLock();
// Guarded by registryLock().
std::vector<ConnectionPtr>& mountedConnectionList();
std::vector<ConnectionPtr>& knownConnectionList();

// Each takes the registry lock itself.
void addToMountedList(const ConnectionPtr& connection);  // unless already there
void addToKnownList(const ConnectionPtr& connection);    // unless already there
void removeFromMountedList(const baseConnection* connection);
void removeFromKnownList(const baseConnection* connection);  // forgetKnownConnection
std::vector<ConnectionPtr> copyConnectionList(bool known);

// Post the two notifications asynchronously on the main queue.
void postUploadsDidChange();
void postAttachedPluginsDidChange();

}  // namespace korimo

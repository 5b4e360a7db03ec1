// The process-wide lists of live connections. mountedConnectionList holds the
// connections that are mounted or being mounted; knownConnectionList those
// that have uploads to finish. Membership is by identity. Both lists are
// guarded by one recursive monitor, registryLock(); take it only for short
// list work, never across a mount, an unmount or a remote call.
//
// The same lock guards the mounting switch. Once the quit began (it closes
// mounting before it unmounts), no volume comes up any more: both mount
// routes register their connection through admitToMountedList() under the
// connection's mountLock, right before the kernel mount, and that check and
// the registration are one step under the registry lock. So a mount either
// registered before the switch closed (the quit's unmount finds it and waits
// for its mountLock) or it is refused.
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

// The mounting switch (open when the process starts). closeMounting() is
// the quit's; reopenMounting() serves a new run in the same process (tests).
void closeMounting();
void reopenMounting();
bool mountingClosed();
// Adds `connection` to the mounted list (unless there already) while
// mounting is open; answers false, and adds nothing, once it is closed.
bool admitToMountedList(const ConnectionPtr& connection);

// Post the two notifications asynchronously on the main queue.
void postUploadsDidChange();
void postAttachedPluginsDidChange();

}  // namespace korimo

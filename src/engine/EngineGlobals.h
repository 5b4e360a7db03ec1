// Process-wide state of the engine, made once by the class set-up.
#pragma once

#include <atomic>
#include <memory>

#include "foundation/DispatchTimer.h"
#include "foundation/OperationQueue.h"
#include "foundation/PooledQueue.h"

namespace korimo {

// Whether mounts go through the FUSE layer (else through the HVD library).
// Decided once by the class set-up: the kernel adapters' fuseLayerUsable(),
// unless the user default "ForceHVDMount" (Bool, not registered, so false
// when absent; a setting of this program, mainly for tests) forces the HVD
// route.
bool osxfuseUsable();
void setOsxfuseUsable(bool usable);  // the class set-up and tests only
// The key of the setting that forces the HVD route.
inline constexpr const char* forceHVDMountKey = "ForceHVDMount";

// "Unmount queue", at most 5 at a time: the favourite step after a mount and
// the unmount commands.
std::shared_ptr<OperationQueue> unmountQueue();
// "removeUpload queue": delayed clean-up after an upload ends.
std::shared_ptr<SerialQueue> removeUploadQueue();
// "internalMoveItemAtPath queue": long moves.
std::shared_ptr<ConcurrentQueue> internalMoveQueue();
// "DeltaTimerQueue" carries the remote-change poll timer and
// "UploadSchedullerQueue" the upload pump timer (made by the class set-up).
std::shared_ptr<SerialQueue> deltaTimerQueue();
std::shared_ptr<SerialQueue> uploadSchedulerQueue();
// "Forced unmount queue": runs the forced unmount of the FUSE route's
// unmount operation. Nothing that waits for a mountLock ever runs on it, so
// an unmount that waits for its own forced unmount cannot be starved by
// favourite steps queued on unmountQueue().
std::shared_ptr<ConcurrentQueue> forcedUnmountQueue();

}  // namespace korimo

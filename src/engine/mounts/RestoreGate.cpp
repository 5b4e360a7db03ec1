/*
 * Keeps one process-wide wait in an atomic slot that setting replaces whole and waiting reads
 * once.
 */
#include "engine/mounts/RestoreGate.h"

#include <atomic>
#include <memory>

namespace korimo {

namespace {

std::atomic<std::shared_ptr<const PendingUploadRestoreWait>>& installedWait() {
  static std::atomic<std::shared_ptr<const PendingUploadRestoreWait>> wait;
  return wait;
}

}  // namespace

void setPendingUploadRestoreWait(PendingUploadRestoreWait wait) {
  // An empty function is stored as null, since calling it would throw.
  installedWait().store(wait ? std::make_shared<const PendingUploadRestoreWait>(std::move(wait)) : nullptr);
}

bool waitForPendingUploadRestore(std::chrono::milliseconds limit) {
  // This reference keeps the function alive if another thread replaces it mid-call.
  const std::shared_ptr<const PendingUploadRestoreWait> wait = installedWait().load();
  return !wait || (*wait)(limit);
}

}  // namespace korimo

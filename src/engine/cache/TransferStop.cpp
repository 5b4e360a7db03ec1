/*
 * Raises the entry's stop flag and sleeps on transfersChanged until the entry's state shows no
 * matching transfer or the deadline passes.
 */
#include "engine/cache/TransferStop.h"

#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"

namespace korimo {

bool stopTransferAndWait(baseConnection& connection, const std::shared_ptr<cacheObj>& entry, TransferKinds kinds,
                         Time deadline) {
  auto running = [&] {
    const cacheObjState state = entry->state();
    return state == cacheObjState::uploadInProgress ||
           (kinds == TransferKinds::uploadsAndDownloads && state == cacheObjState::downloadInProgress);
  };
  return connection.transfersChanged.waitUntil(deadline, [&] {
    if (!running()) return true;
    // Runs at each look; setStopTransfer notifies only when the flag changes, so the wait does not
    // keep waking itself.
    synchronizedOn(connection.stopTransferLock, [&] { entry->setStopTransfer(true); });
    return false;
  });
}

}  // namespace korimo

// Stopping a running transfer of one cached file and waiting for its end.
//
// Locks: the entry's stop flag is set under the connection's
// stopTransferLock (the lock the upload's completion runs under; order:
// docs/locking.md); the wait holds no lock and is woken by the connection's
// transfersChanged, which every state change of an entry notifies.
#pragma once

#include <memory>

#include "foundation/Clock.h"

namespace korimo {

class baseConnection;
class cacheObj;

// Which transfers of an entry stopTransferAndWait stops.
enum class TransferKinds : bool { uploads, uploadsAndDownloads };

// Asks the running transfer of `entry` to stop and waits until none runs,
// at most until `deadline` (process clock); answers whether none runs now.
// The stop flag is set again whenever a new transfer of the entry starts
// meanwhile (a start clears it).
bool stopTransferAndWait(baseConnection& connection, const std::shared_ptr<cacheObj>& entry, TransferKinds kinds,
                         Time deadline);

}  // namespace korimo

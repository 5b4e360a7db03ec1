/*
 * Finds the mounted connection of a saved entry and turns its state tests for "/" into menu flags;
 * an entry without a mounted connection gets the defaults, which hide both items.
 */
#include "encryption/EncryptionMenuState.h"

#include "engine/ConnectionClass.h"
#include "engine/baseConnection.h"

namespace korimo {

EncryptionMenuState encryptionMenuState(const MountDescription& entry) {
  EncryptionMenuState state;
  if (!entry.is_object() || !entry.contains("MountFSClassName") || !entry.contains("MountFSOptions")) return state;
  auto c = mountedConnection(entry);
  if (!c || !c->isMounted()) return state;
  const bool busy = c->isBeingEncryptedOrDecrypted("/");
  state.rootLocked = c->isInLockedFolder("/");
  state.rootEncrypted = c->isInEncryptedFolder("/") || c->isInNameEncryptedFolder("/");
  const bool canEncrypt = c->encryptionEnabled() && c->canEncryptPath("/");
  // A locked root rules out this item but brings up the lock item below.
  state.showEncryptItem = c->mountPath() && !busy && !state.rootLocked && canEncrypt;
  state.showLockItem = !busy && (state.rootEncrypted || state.rootLocked);
  return state;
}

}  // namespace korimo

// What the encryption items of a connection menu show for the volume root
// of a saved connection: the encrypt/decrypt item when the mounted volume
// can be encrypted and is neither busy nor locked, the lock/unlock item
// when its root is encrypted or locked. With encryption switched off (every
// connection class of the program) both stay hidden.
//
// Asks the mounted connection's state tests (each takes the connection's
// encryptorPathMap lock for a moment); any thread.
#pragma once

#include "engine/ConnectionOptions.h"

namespace korimo {

struct EncryptionMenuState {
  bool showEncryptItem = false;
  bool rootEncrypted = false;  // the item reads "menu_decrypt" instead of "menu_encrypt"
  bool showLockItem = false;
  bool rootLocked = false;     // the item reads "menu_unlock" instead of "menu_lock"
};

EncryptionMenuState encryptionMenuState(const MountDescription& entry);

}  // namespace korimo

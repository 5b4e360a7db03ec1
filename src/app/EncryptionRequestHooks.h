// What the file-manager requests need of the folder encryption: the opener of
// its three windows (encrypt, decrypt, unlock) and the lock of a folder. The
// defaults open the encryption windows and lock through them for a
// connection whose encryption is switched on, and only write a log line for
// any other (nothing of the encryption is reachable where it is off); tests
// install their own.
//
// Lock: an internal mutex guards the installed hooks; it is held only to copy
// or replace them, never while one runs.
#pragma once

#include <functional>
#include <string>

#include "encryption/windows/EncryptionWindows.h"
#include "engine/ConnectionClass.h"

namespace korimo {

struct EncryptionRequestHooks {
  // GUI thread. Opens the window of `kind` for `folder` of `connection`
  // ("/" is the whole volume), made from the layout the kind names
  // (encryptionWindowName) and entered in the open encryption windows. When
  // a window of any of the three kinds is already open for a connection with
  // the same options and the same folder, that one comes to the front and
  // no window is made: one window per connection and folder.
  std::function<void(EncryptionWindowKind kind, const ConnectionPtr& connection, const std::string& folder)>
      openWindow;
  // GUI thread. Locks `folder` of `connection` (its key is forgotten and the
  // file manager shows it locked), then deletes the folder's saved password.
  std::function<void(const ConnectionPtr& connection, const std::string& folder)> lockFolder;
};

// Installs the hooks (any thread); an empty member restores its default.
void setEncryptionRequestHooks(EncryptionRequestHooks hooks);
// The hooks in use, each set (defaults where nothing was installed).
EncryptionRequestHooks encryptionRequestHooks();

}  // namespace korimo

// The open encryption windows (encrypt, decrypt and unlock), one per
// connection and folder: the opener that makes a window or brings the open
// one forward, the list the quit check and the engine read, and the lock
// of a folder.
//
// Lock: the list is guarded by its own recursive monitor, held only to walk
// or change it, never while a window is built, shown or asked anything
// beyond its connection. The engine's registry lock may be held when refs()
// is called (lock order: docs/locking.md).
// Threading: refs() from any thread; everything else on the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/AppDelegateServices.h"

namespace korimo {

class baseConnection;
class EncryptFolderWindow;

// The three windows a folder request opens.
enum class EncryptionWindowKind { encrypt, decrypt, unlock };
// "EncryptFolderWindow", "DecryptFolderWindow", "UnlockFolderWindow".
const char* encryptionWindowName(EncryptionWindowKind kind);

class EncryptionWindows {
 public:
  // The window of `kind` for `folder` (mount-relative) of `connection`:
  // the open one of any kind for the same connection options and folder is
  // brought forward, else a new one is made, listed, centred and shown.
  static EncryptFolderWindow* open(EncryptionWindowKind kind, const std::shared_ptr<baseConnection>& connection,
                                   const std::string& folder);
  // The open controllers, in order.
  static std::vector<EncryptFolderWindow*> controllers();
  // The engine's view of them (any thread).
  static std::vector<std::shared_ptr<EncryptFolderWindowRef>> refs();
  // Whether a listed window's job or start sequence runs (blocks the quit).
  static bool jobRunning();
  // Takes a controller out of the list (by identity); it is deleted later.
  static void remove(EncryptFolderWindow* controller);

  // Locks `folder` of `connection` and forgets its saved password, on a
  // worker (the secret store and the refresh may wait).
  static void lock(const std::shared_ptr<baseConnection>& connection, const std::string& folder);

  // The shell's internet check (its own alert when the internet is down).
  static bool checkInternetConnection();
  static void setInternetCheckForTesting(std::function<bool()> check);
  // The alert about an encrypted folder the new password cannot take over;
  // answers whether the user asked to see it.
  static bool askToRevealEncryptedFolder();
  static void setRevealAnswerForTesting(std::function<bool()> answer);
};

}  // namespace korimo

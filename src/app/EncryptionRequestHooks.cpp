/*
 * Keeps one process-wide set of hooks behind a mutex and hands out copies of it. Defaults are
 * filled in when a copy is read, not when hooks are installed, so the stored set can keep empty
 * members. A caller runs its own copy after the mutex is released, and a later install does not
 * change a copy already taken.
 */
#include "app/EncryptionRequestHooks.h"

#include <mutex>

#include "engine/baseConnection.h"
#include "filemanager/ConnectionForPath.h"
#include "foundation/Log.h"
#include "foundation/RankedMutex.h"

namespace korimo {

namespace {

struct InstalledHooks {
  RankedMutex mu{lockRank::leaf, "EncryptionRequestHooks mu"};
  EncryptionRequestHooks hooks;  // guarded by mu
};

InstalledHooks& installed() {
  // Allocated once and not deleted, so a late caller still finds the mutex and hooks while static
  // objects are being destroyed at exit.
  static auto* state = new InstalledHooks;
  return *state;
}

}  // namespace

void setEncryptionRequestHooks(EncryptionRequestHooks hooks) {
  auto& state = installed();
  std::lock_guard g(state.mu);
  state.hooks = std::move(hooks);
}

EncryptionRequestHooks encryptionRequestHooks() {
  EncryptionRequestHooks hooks;
  {
    auto& state = installed();
    std::lock_guard g(state.mu);
    hooks = state.hooks;
  }
  if (!hooks.openWindow) {
    hooks.openWindow = [](EncryptionWindowKind kind, const ConnectionPtr& connection, const std::string& folder) {
      // A null connection takes the same path as one with encryption off: a log line.
      if (connection && connection->encryptionEnabled()) {
        EncryptionWindows::open(kind, connection, folder);
        return;
      }
      writeLog(std::string("folder encryption is switched off: no ") + encryptionWindowName(kind) + " for " + printablePath(folder));
    };
  }
  if (!hooks.lockFolder) {
    hooks.lockFolder = [](const ConnectionPtr& connection, const std::string& folder) {
      if (connection && connection->encryptionEnabled()) {
        EncryptionWindows::lock(connection, folder);
        return;
      }
      writeLog("folder encryption is switched off: nothing to lock in " + printablePath(folder));
    };
  }
  return hooks;
}

}  // namespace korimo

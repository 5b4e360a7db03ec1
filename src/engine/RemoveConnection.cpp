// Removing a connection whose saved settings the user deleted: its
// encryption window is cancelled, the mounted one is unmounted and its empty
// mount folder removed, uploads and downloads stop, its pending uploads are
// dropped, the records of its unfinished moves go, and the saved entry goes.
#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/AppDelegateServices.h"
#include "engine/ConnectionRegistry.h"
#include "engine/moves/RunningMove.h"
#include "engine/uploads/QuietFiles.h"
#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "foundation/DispatchQueue.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "platform/mounts/MountTable.h"

namespace korimo {

namespace {

// Longer than the mount watcher's poll period (1 s, real time): by then it
// has posted its notice of an unmount.
constexpr auto unmountNoticeLag = std::chrono::milliseconds(1500);

// Cancels the first open folder-encryption window when it works on a
// connection of `cls` with `options`; only the first window is looked at.
void closeEncryptionWindow(const ConnectionClass& cls, const ConnectionOptions& options) {
  auto windows = appDelegate().encryptControllers();
  for (const auto& window : windows) {
    if (!window) continue;
    auto connection = window->connection();
    if (connection && cls.matches(*connection, options)) {
      mainQueue()->async([window] { window->clickCancel(); });
    }
    return;
  }
}

}  // namespace

std::vector<std::string> baseConnection::dropPendingUploads(bool userConfirmedDiscard) {
  std::vector<std::pair<std::string, std::shared_ptr<cacheObj>>> pending;
  synchronizedOn(cachedFiles, [&] {
    for (auto it = cachedFiles.entries.begin(); it != cachedFiles.entries.end();) {
      const auto& entry = it->second;
      auto state = entry ? entry->state() : cacheObjState::none;
      if (state == cacheObjState::writeInProgress || state == cacheObjState::uploadInProgress ||
          state == cacheObjState::uploadError) {
        synchronizedOn(stopTransferLock, [&] { entry->setStopTransfer(true); });
        pending.emplace_back(it->first, entry);
        it = cachedFiles.entries.erase(it);
      } else {
        ++it;
      }
    }
  });
  std::vector<std::string> paths;
  auto self = shared_from_this();
  for (const auto& [path, entry] : pending) {
    waitingUploads.remove(path);
    paths.push_back(path);
    if (userConfirmedDiscard) {
      // Idle now: its local file goes with the entry, its record now.
      entry->removeUpload(self);
      entry->setState(cacheObjState::none);
    } else {
      // The data file stays in the uploads folder and its record in the
      // settings, so nothing the user wrote is lost with the connection.
      writeLog("unsent change kept for " + path + " in " + entry->localUrl());
    }
  }
  return paths;
}

void ConnectionClass::removeConnection(const ConnectionOptions& options) const {
  closeEncryptionWindow(*this, options);

  // The connections whose unsent changes stop: those with uploads under
  // way, and a mounted one whose files still all wait in their quiet period
  // (it is among the known ones only once an upload is queued).
  std::vector<ConnectionPtr> withPendingUploads = knownConnections();
  for (const auto& c : mountedConnections()) {
    if (!c || !matches(*c, options)) continue;
    const bool known = std::find(withPendingUploads.begin(), withPendingUploads.end(), c) != withPendingUploads.end();
    if (!known && filesInQuietPeriod(*c) > 0) withPendingUploads.push_back(c);
    removeFromMountedList(c.get());
    globalQueue()->async([c] {
      const auto path = c->mountPath();
      c->unmount();
      if (!path) return;
      // The volume is gone for good, and so is its empty folder, so that the
      // bucket, added again, mounts under its own name. rmdir only, once the
      // folder is no longer a mount point: never anything inside it. The
      // folder goes only after the unmount notices of this volume (matched by
      // path on the main queue) are in: the mount watcher's may come up to a
      // poll period late, and must not reach a volume mounted again there.
      // The timer service hands the removal to the main queue after that
      // lag (real time, as the watcher's period is); no thread waits for it
      // meanwhile.
      const auto lag = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double, std::nano>(unmountNoticeLag) * Clock::shared().scale());
      mainQueue()->asyncAfter(lag, [path = *path] {
        if (Status removed = platform::removeMountFolder(path); !removed) {
          writeLog("The mount folder " + path + " of a removed connection stays: " +
                   removed.error().localizedDescription());
        }
      });
    });
  }

  for (const auto& c : withPendingUploads) {
    if (!c || !matches(*c, options)) continue;
    c->stopUploads.store(true);
    c->stopDownloads.store(true);
    c->dropPendingUploads();
    removeFromKnownList(c.get());
    postUploadsDidChange();
  }

  // Its unfinished moves are never carried on again.
  RunningMove::forget(className(), options);
  appDelegate().removeConnectionSettings(options, className());
  postAttachedPluginsDidChange();
}

}  // namespace korimo

// The handlers of the system's mount notices: a volume that came up, went
// away or failed to mount. The class set-up (ClassSetup.cpp) registers them.
#include "engine/AppDelegateServices.h"
#include "engine/ConnectionRegistry.h"
#include "engine/EngineGlobals.h"
#include "engine/PathBadges.h"
#include "engine/baseConnection.h"
#include "engine/mounts/KernelAdapters.h"
#include "engine/mounts/MountFailure.h"
#include "engine/mounts/MountObservers.h"
#include "foundation/DispatchQueue.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/PathHelpers.h"
#include "platform/mounts/MountTable.h"

namespace korimo {

namespace {

// The unmount step after the volume went away: the connection is taken down
// for good and its mount folder removed, but only with rmdir once it is no
// longer a mount point (never recursively: should the path be mounted again,
// that would delete the user's objects through the volume).
void releaseUnmountedConnection(const ConnectionPtr& connection, const std::string& path) {
  connection->unmount();
  (void)platform::removeMountFolder(path);
}

// Whether a notice that the volume at `path` went away (or failed to mount)
// is about the volume of `c`. Both the FUSE layer and the mount table tell
// by path alone, and their notices may come late: a connection mounted
// anew at the place of an earlier volume (the same saved connection
// mounted again, or after a restart) hears that volume's notices too. While
// its own volume still stands, they are not about it: the FUSE layer's
// volume is not over yet, or the HVD volume is still in the mount table.
bool goneVolumeIsOf(const baseConnection& c, const std::string& path) {
  const auto mountPath = c.mountPath();
  if (!mountPath || *mountPath != path) return false;
  if (const std::shared_ptr<FuseMount> fs = c.fuse()) return fs->hasEnded();
  if (c.hvdHandle()) return !platform::isMountPoint(path);
  return true;
}

}  // namespace

void mountFailed(const std::string& path, const std::optional<std::string>& error) {
  writeLog("failed mount at path " + path + " with error " + error.value_or("nil"));
  // The mount had started, so its caller took it for done: the user is
  // told here, once, whichever way it was started (not when the quit ended
  // it).
  for (const auto& c : mountingClosed() ? std::vector<ConnectionPtr>() : copyConnectionList(false)) {
    if (!c || !goneVolumeIsOf(*c, path)) continue;
    tellMountFailure(c->volumeName(), error);
    break;
  }
  volumeUnmounted(path);
}

void volumeUnmounted(const std::string& path) {
  bool standing = false;  // a newer volume of this program stands at the path
  for (const auto& c : copyConnectionList(false)) {
    if (!c) continue;
    if (!goneVolumeIsOf(*c, path)) {
      if (c->mountPath() != path) continue;
      writeLog("a late notice of an earlier volume at " + path + " leaves the volume mounted there now");
      standing = true;
      continue;
    }
    writeLog("unmounted disk at path " + path);
    removeFromMountedList(c.get());
    globalQueue()->async([c, path] { releaseUnmountedConnection(c, path); });
    postAttachedPluginsDidChange();
  }
  if (!standing) pathBadges().unmounted(path);
}

void volumeMounted(const std::string& path) {
  // The file-manager server first: it keeps badges only for mounted
  // volumes, and the republished ones below follow on its queue.
  pathBadges().mounted(path);
  for (const auto& c : copyConnectionList(false)) {
    if (!c) continue;
    auto mountPath = c->mountPath();
    if (!mountPath || *mountPath != path) continue;
    writeLog("mounted disk at path " + path);

    std::weak_ptr<baseConnection> weak = c;
    mainQueue()->asyncAfter(std::chrono::seconds(1), [weak] {
      unmountQueue()->addOperation([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Bounded: an unmount holds mountLock only for short hand-overs.
        std::unique_lock<Monitor> lock(self->mountLock, std::defer_lock);
        if (!lock.try_lock_for(std::chrono::seconds(30))) {
          writeLog("favourite step skipped: the volume is busy");
          return;
        }
        self->addFavoriteAfterMount();
      });
    });

    if (c->mountViaUI()) {
      globalQueue()->asyncAfter(std::chrono::milliseconds(200), [path] {
        appDelegate().revealInFileManager(standardizingPath(path));
      });
    }
    postAttachedPluginsDidChange();
    c->republishBadges();
  }
}

}  // namespace korimo

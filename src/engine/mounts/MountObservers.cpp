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

// The volume a notice found gone: the FUSE layer's object or the HVD handle
// the connection still held for it (neither when it was taken down already).
struct GoneVolume {
  std::shared_ptr<FuseMount> fuse;
  std::optional<std::int64_t> hvd;
};

// Whether the volume of `c` at `path` is gone, and which one it was. The
// notices tell by path alone and may come late: a connection mounted anew at
// the place of an earlier volume (the same saved connection mounted again,
// or a new one) hears that volume's notices too. The FUSE layer's volume
// the connection holds is its own (a mount starts only when it holds none)
// and tells whether it is over, even while its mount is still returning.
// Otherwise the volume stands while it is being mounted, and while an HVD
// volume is in the mount table.
std::optional<GoneVolume> goneVolume(const baseConnection& c, const std::string& path) {
  if (c.mountPath() != path) return std::nullopt;
  GoneVolume gone{c.fuse(), c.hvdHandle()};
  if (gone.fuse) return gone.fuse->hasEnded() ? std::optional(gone) : std::nullopt;
  if (c.volumeComingUp()) return std::nullopt;
  if (gone.hvd && platform::isMountPoint(path)) return std::nullopt;
  return gone;
}

// The unmount step after the volume went away: the connection is taken down
// and its mount folder removed, but only with rmdir once it is no longer a
// mount point (never recursively: should the path be mounted again, that
// would delete the user's objects through the volume). Under mountLock, so
// no mount of the connection starts meanwhile; a volume it mounted since the
// notice stays. What is left of a volume already gone is quick to take down.
void releaseUnmountedConnection(const ConnectionPtr& c, const std::string& path, const GoneVolume& gone) {
  synchronizedOn(c->mountLock, [&] {
    const std::shared_ptr<FuseMount> fs = c->fuse();
    const std::optional<std::int64_t> hvd = c->hvdHandle();
    if ((fs && fs != gone.fuse) || (hvd && hvd != gone.hvd)) {
      writeLog("the volume at " + path + " was mounted again before the notice of its end was handled");
      return;
    }
    c->unmount();
    (void)platform::removeMountFolder(path);
  });
}

}  // namespace

void mountFailed(const std::string& path, const std::optional<std::string>& error) {
  writeLog("failed mount at path " + path + " with error " + error.value_or("nil"));
  // The mount had started, so its caller took it for done: the user is
  // told here, once, whichever way it was started (not when the quit ended
  // it), and not for an earlier volume at the path.
  for (const auto& c : mountingClosed() ? std::vector<ConnectionPtr>() : copyConnectionList(false)) {
    if (!c || !goneVolume(*c, path)) continue;
    tellMountFailure(c->volumeName(), error);
    break;
  }
  volumeUnmounted(path);
}

void volumeUnmounted(const std::string& path) {
  bool standing = false;  // a volume of this program stands at the path
  for (const auto& c : copyConnectionList(false)) {
    if (!c || c->mountPath() != path) continue;
    // Looked at and taken off the list in one hold of the registry: a mount
    // marks itself coming up before it joins the list.
    std::optional<GoneVolume> gone = synchronizedOn(registryLock(), [&] {
      std::optional<GoneVolume> found = goneVolume(*c, path);
      if (found) removeFromMountedList(c.get());
      return found;
    });
    if (!gone) {
      writeLog("a notice that the volume at " + path + " went away leaves the one standing there");
      standing = true;
      continue;
    }
    writeLog("unmounted disk at path " + path);
    globalQueue()->async([c, path, gone = *gone] { releaseUnmountedConnection(c, path, gone); });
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

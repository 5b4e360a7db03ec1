// Taking a volume down: the idle cache entries go, downloads stop, the
// sidebar favourite goes, the HVD library or the FUSE layer lets go of the
// volume, and a forced (lazy) unmount of the mount point makes sure the
// kernel does too. Also the user's unmount with its upload warning (a
// volume some program still uses is left mounted, and the user is told
// which), and the explicit teardown of a connection.
//
// mountLock is held only while the handles are taken over; the unmount
// calls and the forced unmount, which can block for seconds, run after it is
// left, and every wait for them has a deadline.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine/AppDelegateServices.h"
#include "engine/ConnectionRegistry.h"
#include "engine/EngineGlobals.h"
#include "engine/cache/IgnoredPaths.h"
#include "engine/mounts/KernelAdapters.h"
#include "engine/mounts/MountObservers.h"
#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/RankedMutex.h"
#include "platform/mounts/MountTable.h"
#include "platform/mounts/MountUsers.h"

namespace korimo {

namespace {

// Longest wait for the forced unmount command, and for the FUSE layer's
// unmount (real time: the kernel does not run faster in tests).
constexpr int forcedUnmountTimeoutMs = 15000;
constexpr auto fuseUnmountWait = std::chrono::seconds(15);

// A mark set once by one thread and awaited, with a deadline, by another.
struct DoneMark {
  RankedMutex mu{lockRank::leaf, "an unmount wait mu"};
  std::condition_variable_any cv;
  bool done = false;  // guarded by mu

  void set() {
    std::lock_guard g(mu);
    done = true;
    cv.notify_all();
  }
  bool waitFor(std::chrono::seconds span) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, span, [&] { return done; });
  }
};

// Makes sure the kernel lets go of `path`: `fusermount3 -u -z` (run with
// an argument vector, bounded) when it is still a mount point.
void forceUnmountIfMounted(const std::string& path) {
  if (platform::isMountPoint(path)) (void)platform::forceUnmount(path, forcedUnmountTimeoutMs);
}

}  // namespace

void baseConnection::unmount() {
  // 1. Idle cache entries go (their cache files with them); entries with
  // local changes stay, so their uploads can still be made.
  const bool skipAppleDouble = noAppleDouble();
  synchronizedOn(cachedFiles, [&] {
    if (cachedFiles.entries.empty()) return;
    for (auto it = cachedFiles.entries.begin(); it != cachedFiles.entries.end();) {
      const auto& entry = it->second;
      if (!entry) {
        it = cachedFiles.entries.erase(it);
        continue;
      }
      auto plainPath = entry->unencryptedPath().value_or(it->first);
      if (isIgnoredPath(plainPath, skipAppleDouble)) entry->setState(cacheObjState::none);
      auto state = entry->state();
      if (state == cacheObjState::none || state == cacheObjState::downloadInProgress) {
        it = cachedFiles.entries.erase(it);
      } else {
        ++it;
      }
    }
    setMountTime(std::nullopt);
  });

  // 2. Reads waiting for downloads give up from now on.
  stopDownloads.store(true);

  // 3. Take the handles over under mountLock; the slow work follows after.
  std::optional<std::string> favourite;
  std::optional<std::int64_t> handle;
  std::shared_ptr<FuseMount> fs;
  std::optional<std::string> path;
  synchronizedOn(mountLock, [&] {
    {
      std::lock_guard g(handlesMu_);
      favourite = std::exchange(favoritesItem_, std::nullopt);
      fs = std::exchange(_fuse, nullptr);
    }
    handle = hvdHandle();
    setHvdHandle(std::nullopt);
    path = mountPath();
  });

  if (favourite) kernelAdapters().removeFavoriteItemWithItem(*favourite);
  bool started = false;
  std::shared_ptr<DoneMark> fuseDone;
  if (handle) {
    kernelAdapters().unmountHVD(*handle);
    started = true;
    // The mount watcher tells of an HVD volume's end, but it reads the mount
    // table only now and then: a volume that came and went between two of
    // its readings is never told. What this unmount took out of the table is
    // told here too (a second notice of one end changes nothing).
    if (path && !platform::isMountPoint(*path)) {
      mainQueue()->async([gone = *path] { volumeUnmounted(gone); });
    }
  }
  if (fs) {
    // The layer's unmount and its forced unmount run on a queue of their
    // own, where nothing waits for a mountLock (a favourite step queued on
    // the unmount queue does), so they can never be starved by such steps.
    fuseDone = std::make_shared<DoneMark>();
    forcedUnmountQueue()->async([fs, path, fuseDone] {
      fs->unmount();
      if (fs->hasDelegate()) fs->setDelegate({});
      if (path) forceUnmountIfMounted(*path);
      fuseDone->set();
    });
    started = true;
  }
  // 4. The forced unmount, run here with a bounded wait; then, also bounded,
  // the end of the layer's unmount (unless this runs on that very queue).
  if (path && started) forceUnmountIfMounted(*path);
  if (fuseDone && !forcedUnmountQueue()->isCurrent() && !fuseDone->waitFor(fuseUnmountWait)) {
    writeLog("unmount of " + path.value_or("?") + " goes on in the background");
  }
}

void baseConnection::close() {
  {
    std::lock_guard g(handlesMu_);
    if (closed_) return;
    closed_ = true;
  }
  stopUploads.store(true);
  stopDownloads.store(true);
  const std::optional<std::string> path = mountPath();
  unmount();
  // The mount folder goes with the volume (rmdir only, and never while it
  // is a mount point). The notice of the volume's end may come after this
  // connection has left the lists below, and would then find no one to
  // remove it.
  if (path) (void)platform::removeMountFolder(*path);
  for (const auto& queue : {deltaQueue, downloadQueue, uploadQueue, fuseTimeoutQueue, DetectEncrypt}) {
    queue->cancelAllOperations();
  }
  if (garbageTimer) garbageTimer->invalidate();
  removeFromMountedList(this);
  removeFromKnownList(this);
  // The write cache is let go: entries with local changes keep their files
  // in the uploads folder for a later restore.
  synchronizedOn(cachedFiles, [&] { cachedFiles.entries.clear(); });
  synchronizedOn(removedOpenFiles, [&] { removedOpenFiles.entries.clear(); });
}

// ---- the user's unmount ----------------------------------------------------

namespace {

ConnectionPtr lookupMountedConnection(const ConnectionClass& cls, const ConnectionOptions& options) {
  return synchronizedOn(registryLock(), [&]() -> ConnectionPtr {
    for (const auto& c : cls.mountedConnections()) {
      if (c && cls.matches(*c, options)) return c;
    }
    return nullptr;
  });
}

// The user's unmount of a volume that a program still uses (a shell inside
// it, a file open there) would only detach it: the volume would stay alive
// out of sight until that program lets go. It is left mounted instead, and
// the user hears which programs use it; answers whether that was the case.
bool toldFolderInUse(const std::string& path) {
  const std::vector<platform::FolderUser> users = platform::processesUsingFolder(path);
  if (users.empty()) return false;
  std::string names;
  for (const auto& user : users) {
    if (!names.empty()) names += ", ";
    names += (user.name.empty() ? std::string("?") : user.name) + " (" + std::to_string(user.pid) + ")";
  }
  writeLog("not unmounting " + path + ": still in use by " + names);
  std::string detail = Localizer::localizedStringForKey("volumeInUseDetail");
  std::size_t from = 0;
  for (const std::string& text : {path, names}) {
    const auto at = detail.find("%@", from);
    if (at == std::string::npos) break;
    detail.replace(at, 2, text);
    from = at + text.size();
  }
  (void)appDelegate().showAlert(RDLAnswer::ok, Localizer::localizedStringForKey("volumeInUseTitle"), detail);
  return true;
}

}  // namespace

void ConnectionClass::unmountWithWarning(const ConnectionOptions& options) const {
  ConnectionPtr connection = lookupMountedConnection(*this, options);
  if (!connection) return;
  if (auto path = connection->mountPath(); path && toldFolderInUse(*path)) {
    postAttachedPluginsDidChange();
    return;
  }
  if (connection->uploadQueue->operationCount() > 0 || connection->uploadsPausedForRetry.load() > 0 ||
      connection->waitingUploads.count() > 0) {
    RDLAnswer answer = appDelegate().showAlert(RDLAnswer::yes | RDLAnswer::no,
                                               Localizer::localizedStringForKey("someUploadingTitle"),
                                               Localizer::localizedStringForKey("someUploadingDetail3"));
    if (contains(answer, RDLAnswer::no)) {
      postAttachedPluginsDidChange();
      return;
    }
  }
  connection->unmount();
}

}  // namespace korimo

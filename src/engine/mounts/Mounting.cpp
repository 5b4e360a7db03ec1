// Mounting a connection: the class-level mount of a saved connection, the
// instance mount under mountLock through the FUSE layer or the HVD route,
// the sidebar-favourite step after the volume came up, and the re-sending of
// file-manager badges.
#include <chrono>

#include "engine/AppDelegateServices.h"
#include "engine/ConnectionRegistry.h"
#include "engine/EngineGlobals.h"
#include "engine/PrivatePlaces.h"
#include "engine/mounts/KernelAdapters.h"
#include "engine/mounts/MountFailure.h"
#include "engine/mounts/MountOptions.h"
#include "engine/mounts/RestoreGate.h"
#include "engine/PathBadges.h"
#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "foundation/DispatchQueue.h"
#include "foundation/Log.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/UserDefaults.h"
#include "platform/mounts/MountTable.h"

namespace korimo {

namespace {

// Longest wait of a mount for the restore of the pending uploads of the last
// run (a restore of 2,000 records takes a small part of it); a volume whose
// restore has not ended by then does not mount.
constexpr std::chrono::seconds pendingUploadRestoreWait{60};

// The "file://" URL of a local path, every byte outside the unreserved
// characters and "/" percent-encoded.
std::string fileURLForPath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char ch : path) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '/' || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      url += static_cast<char>(ch);
    } else {
      url += '%';
      url += hex[ch >> 4];
      url += hex[ch & 15];
    }
  }
  return url;
}

}  // namespace

// ---- class level ----------------------------------------------------------

bool ConnectionClass::mount(const ConnectionOptions& options, bool viaUI) const {
  return mountWithOptions(options, viaUI);
}

bool ConnectionClass::mountWithOptions(const ConnectionOptions& options, bool viaUI) const {
  // A standing volume with these options answers at once; only the first
  // matching connection is looked at.
  for (const auto& c : mountedConnections()) {
    if (c && matches(*c, options)) {
      if (c->isMounted()) return true;
      break;
    }
  }
  // Once the quit began, no new volume: refused before the remote is asked
  // (the instance mount checks again at the point that counts).
  if (mountingClosed()) return false;

  ConnectionPtr connection = connectionForOptions(options, false);
  if (!connection) return false;

  if (!viaUI) {
    // An automatic mount first proves that the remote side answers.
    auto attributes = connection->remoteFileSystemAttributes("/");
    if (!attributes) {
      // Not mounted: it leaves the list of mounted connections again (it
      // stays a known connection when it was one).
      if (!connection->isMounted()) removeFromMountedList(connection.get());
      return false;
    }
  }

  connection->setMountViaUI(viaUI);
  return connection->mount();
}

// ---- instance ---------------------------------------------------------------

bool baseConnection::isMounted() const {
  bool handle = fuse() != nullptr || hvdHandle().has_value();
  return handle && mountPath().has_value();
}

bool baseConnection::mount() {
  // The saved connection's AppleDouble choice is read now, with no lock
  // held: its first reading takes the saved connections' lock, which comes
  // before cachedFiles, under which a rename of the volume schedules an
  // upload that asks for it.
  (void)noAppleDouble();
  // Without its private folders a volume would keep its files nowhere safe:
  // it does not mount. The user hears why from the mount-failure path (the
  // caller's for a mount from a window or the menu, which asks for the same
  // cause).
  if (std::optional<std::string> refused = privateFoldersRefusal()) {
    const std::string name = volumeName();
    writeLog("no mount of " + name + ": " + *refused);
    if (!mountViaUI() && !mountingClosed()) tellMountFailure(name, refused);
    return false;
  }
  // The pending uploads of the last run are back in place before the volume
  // answers its first request: a request in between would see the older
  // copy of the service, and a write would land on it. Waited for before
  // mountLock, whose holders never wait for the restore.
  if (!waitForPendingUploadRestore(pendingUploadRestoreWait)) {
    const std::string name = volumeName();
    const std::string why = "the pending uploads of the last run are still being put back in place";
    writeLog("no mount of " + name + ": " + why);
    if (!mountViaUI() && !mountingClosed()) tellMountFailure(name, why);
    return false;
  }
  // Moves an earlier run left unfinished are listed before the volume
  // answers its first request, and carried on in the background.
  resumeRecordedMoves();
  // Whether this call brought the volume up (not one already mounted).
  bool cameUp = false;
  // The name is read before mountLock: it may come from the saved
  // connections, whose lock comes first in the lock order.
  const std::string name = volumeName();
  auto mountLocked = [&]() -> bool {
    if (fuse() || hvdHandle()) return true;

    // The volume comes up again after an unmount of this same connection
    // (a saved connection the user mounts again): the stop of downloads was
    // for the reads of the volume before, and the reads of this one
    // download again. A closed connection stays stopped.
    const bool closed = [&] {
      std::lock_guard g(handlesMu_);
      return closed_;
    }();
    if (!closed) stopDownloads.store(false);

    // The volume answers its own attributes before it is offered.
    (void)attributesOfFileSystem(std::string("/"));

    if (!osxfuseUsable()) return cameUp = (mountWithHVD() >= 0);

    const std::string path = makeMountPath();
    auto fs = kernelAdapters().makeFuseMount(std::weak_ptr<FileSystemDelegate>(weak_from_this()));
    if (!fs) return cameUp = (mountWithHVD() >= 0);

    auto self = weak_from_this().lock();
    if (!self) return false;  // only a connection owned by a shared_ptr mounts
    // The registry entry and the mount point are in place before the layer
    // starts, so its mounted (or failed) notice always finds this connection.
    // Nothing is made yet when the quit has closed mounting (the layer makes
    // the folder).
    if (!admitToMountedList(self)) {
      writeLog("no mount at " + path + ": the program is quitting");
      return false;
    }
    {
      std::lock_guard g(handlesMu_);
      _fuse = fs;
    }
    setMountPath(path);

    Status started = fs->mountAtPath(path, fuseMountOptions(*this));
    if (!started) {
      writeLog("failed mount at path " + path + " with error " + started.error().localizedDescription());
      {
        std::lock_guard g(handlesMu_);
        _fuse.reset();
      }
      (void)platform::removeMountFolder(path);
      return false;
    }
    setMountTime(Clock::shared().now());
    return cameUp = true;
  };
  bool mounted = synchronizedOn(mountLock, [&] {
    // Each call uses the name it read while it holds mountLock.
    pinMountVolumeName(name);
    volumeComingUp_.store(true);
    const bool done = mountLocked();
    volumeComingUp_.store(false);
    pinMountVolumeName(std::nullopt);
    return done;
  });

  if (!mounted) {
    removeFromMountedList(this);
    // A mount from a window or the menu is reported by its caller; an
    // automatic one has nobody else to tell the user. A quit that closed
    // mounting is no failure.
    if (!mountViaUI() && !mountingClosed()) tellMountFailure(name, std::nullopt);
    return false;
  }
  // The automatic-mount mark is written after mountLock is released: the
  // connection settings' lock comes before mountLock in the lock order.
  if (cameUp) appDelegate().setConnectionAutoMount(true, options(), className());
  // Unlocking saved encrypted folders (and finishing an encryption a kill
  // cut short) does not hold up the mount.
  std::weak_ptr<baseConnection> weak = weak_from_this();
  globalQueue()->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->unlockSavedFolders();
    self->finishUnfinishedEncryptions();
  });
  return true;
}

std::int64_t baseConnection::mountWithHVD() {
  // Registered before the volume comes up, so the mount watcher's notice
  // finds it; a failed mount takes it out again. Refused, before the mount
  // point is chosen, once the quit has closed mounting.
  auto self = weak_from_this().lock();
  if (self ? !admitToMountedList(self) : mountingClosed()) {
    writeLog("no mount of " + mountVolumeName() + ": the program is quitting");
    return -1;
  }

  std::int64_t handle = baseMount::mountWithHVD();
  auto path = lastHVDMountPath();
  if (handle < 0) {
    setHvdHandle(std::nullopt);
    // rmdir only: nothing inside a mount point is ever deleted from here.
    if (path) (void)platform::removeMountFolder(*path);
    removeFromMountedList(this);
    return handle;
  }
  setHvdHandle(handle);
  setMountPath(path);
  setMountTime(Clock::shared().now());
  return handle;
}

// ---- after the volume came up ----------------------------------------------

void baseConnection::addFavoriteAfterMount() {
  // A FUSE volume gets a favourite only when it is mounted as a network
  // volume; an HVD volume always gets one.
  if (osxfuseUsable() &&
      !standardUserDefaults().boolForKey(rawValue(MountPreferencesKeys::MountAsNetwork))) {
    return;
  }
  if (favoritesItem()) return;
  auto path = mountPath();
  // A volume that went away again in the meantime gets no favourite.
  if (!path || !isMounted()) return;
  auto item = kernelAdapters().appendFavoriteItemWithURL(fileURLForPath(*path));
  if (item) {
    std::lock_guard g(handlesMu_);
    favoritesItem_ = item;
  }
}

void baseConnection::republishBadges() {
  auto& server = pathBadges();
  const auto path = mountPath();
  synchronizedOn(cachedFiles, [&] {
    for (const auto& [key, entry] : cachedFiles.entries) {
      if (!entry) continue;
      switch (entry->state()) {
        case cacheObjState::writeInProgress:
          server.addWaitPath(path, key);
          break;
        case cacheObjState::uploadInProgress:
          server.addUploadPath(path, key);
          break;
        case cacheObjState::uploadError:
          server.addErrorPath(path, key);
          break;
        default:
          break;
      }
    }
  });
  synchronizedOn(encryptorPathMap, [&] {
    for (const auto& entry : encryptorPathMap.entries) server.addEncryptedPath(path, entry.first);
    for (const auto& entry : nencryptorPathMap.entries) server.addEncryptedPath(path, entry.first);
    for (const auto& p : lockedPaths) server.addLockedPath(path, p);
    for (const auto& p : encryptingPaths) server.addEncryptingPath(path, p);
    for (const auto& p : decryptingPaths) server.addDecryptingPath(path, p);
  });
}

}  // namespace korimo

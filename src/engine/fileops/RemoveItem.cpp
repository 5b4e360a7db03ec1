// Removing a file or an empty folder. The local side is settled first (a
// running transfer is stopped), then the remote object is removed and the
// caches learn that it vanished; a pending upload of a file the service
// holds is dropped only once its object is gone, and one of a file never
// uploaded needs nothing from the service. A remote removal that fails is
// reported and leaves a pending change in place; only "not found" counts as
// removed.
//
// Locks, one at a time: cachedFiles for each look-up and drop; a stop
// request takes the entry's lock, then stopTransferLock; encryptorPathMap
// to forget an encrypted folder. No lock is held across a remote call or a
// wait.
#include <cerrno>
#include <chrono>

#include "engine/cache/IgnoredPaths.h"
#include "engine/PathBadges.h"
#include "engine/cache/TransferStop.h"
#include "engine/baseConnection.h"
#include "engine/CacheConstants.h"
#include "engine/listings/ItemChecks.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Deadline.h"
#include "foundation/Constants.h"
#include "foundation/PathHelpers.h"
#include "foundation/Unicode.h"

namespace korimo {

namespace {

// A change written here and waiting for its upload (not being sent).
bool holdsPendingChange(cacheObj& entry) {
  const cacheObjState state = entry.state();
  return state == cacheObjState::writeInProgress || state == cacheObjState::uploadError;
}

// Removes the object of `entry`'s file (volume path `p`, remote `r`)
// while its pending upload is held back (no upload starts meanwhile, so
// none lands after the removal).
Status removeObjectBeforeChange(baseConnection& c, cacheObj& entry, const std::string& p, const std::string& r) {
  if (isIgnoredPath(p, c.noAppleDouble()) && !c.listedAttributes(r)) return {};
  entry.beginWrite();
  Status removed = c.remoteRemoveItem(r);
  entry.endWrite();
  if (!removed && !isNotFound(removed.error())) return removed.error();
  return {};
}

}  // namespace

void baseConnection::forgetEncryptedFolder(const std::string& path) {
  synchronizedOn(encryptorPathMap, [&] {
    lockedPaths.erase(path);
    encryptorPathMap.entries.erase(path);
    nencryptorPathMap.entries.erase(path);
  });
}

Status baseConnection::removeItem(const OptionalPath& path) {
  if (!path || path->empty()) return posixError(ENOENT);
  const std::string p = unicode::decomposed(*path).value_or(*path);
  if (p == "/") return posixError(EPERM);
  // The last close of a file removed while open: its kept content goes.
  if (dropRemovedOpenFile(p)) return {};
  if (isBeingEncryptedOrDecrypted(p)) return posixError(EROFS);
  // The copies of a running folder move could bring it back.
  if (touchesRunningMove(p)) return posixError(EBUSY);

  auto real = realPathForLocalPath(p, false, false);
  if (!real) real = realPathForLocalPath(p, true, false);
  if (!real) return real.error();
  const std::string r = real.value();

  // A read-only object is refused before anything changes, its pending
  // local changes included.
  if (isListedReadOnly(*this, r)) return posixError(EACCES);

  // A pending change of a file the service holds: its object goes first,
  // then the change, so that a removal that fails leaves the change to be
  // uploaded (an error answered changes nothing).
  const std::shared_ptr<cacheObj> before = cachedFile(p);
  bool removedRemotely = false;
  if (before && holdsPendingChange(*before) && !before->onlyHere()) {
    if (Status removed = removeObjectBeforeChange(*this, *before, p, r); !removed) return removed;
    removedRemotely = true;
  }
  const CWCStatus status = check_write_cache(p, true, true, std::nullopt, std::nullopt, false);
  if (status == CWCStatus::deleteOk) {
    // The local change is gone; the object it would have replaced goes too.
    // A file made here and never uploaded has none.
    const bool onlyHere = before && before->onlyHere() && !listedAttributes(r);
    if (!removedRemotely && !onlyHere && !(isIgnoredPath(p, noAppleDouble()) && !listedAttributes(r))) {
      Status removed = remoteRemoveItem(r);
      if (!removed && !isNotFound(removed.error())) return removed.error();
    }
    invalidateRemovedItem(r);
    return {};
  }

  // A transfer of this file that still runs is asked to stop; the removal
  // goes on after at most transferWaitTimeout either way.
  if (std::shared_ptr<cacheObj> entry = cachedFile(p)) {
    (void)stopTransferAndWait(*this, entry, TransferKinds::uploadsAndDownloads,
                              Deadline::in(transferWaitTimeout).time());
    if (entry->state() == cacheObjState::uploadError) pathBadges().delErrorPath(mountPath(), p);
  }

  auto attributes = attributesOfItem(p, nullptr);
  if (!attributes) {
    dropCachedFileWithUpload(p);
    return attributes.error();
  }
  if (!attributes->type || *attributes->type == FileType::directory) return posixError(EPERM);

  dropCachedFileWithUpload(p);
  Status removed = remoteRemoveItem(r);
  if (!removed && !isNotFound(removed.error())) return removed.error();

  if (lastPathComponent(r) == encryptedFolderMarkerName) {
    const std::string folder = deletingLastPathComponent(p);
    if (isInLockedFolder(folder, true) || isInEncryptedFolder(folder, true) ||
        isInNameEncryptedFolder(folder, true)) {
      forgetEncryptedFolder(folder);
      pathBadges().delLockedPath(mountPath(), folder);
      pathBadges().delEncryptedPath(mountPath(), folder);
    }
  }
  invalidateRemovedItem(r);
  return {};
}

Status baseConnection::removeDirectory(const OptionalPath& path) {
  if (!path || path->empty()) return posixError(ENOENT);
  const std::string p = unicode::decomposed(*path).value_or(*path);
  if (p == "/") return posixError(EBUSY);
  auto real = realPathForLocalPath(p, false, true);
  if (!real) return real.error();
  const std::string r = real.value();

  if (isBeingEncryptedOrDecrypted(p)) return posixError(EROFS);
  if (touchesRunningMove(p)) return posixError(EBUSY);
  if (isListedReadOnly(*this, r)) return posixError(EACCES);

  auto attributes = attributesOfItem(p, nullptr);
  if (!attributes) return attributes.error();
  if (!attributes->type || *attributes->type != FileType::directory) return posixError(ENOTDIR);

  auto names = contentsOfDirectory(p);
  if (!names) return names.error();
  if (!names->empty()) return posixError(ENOTEMPTY);

  if (isInLockedFolder(p, true) || isInEncryptedFolder(p, true) || isInNameEncryptedFolder(p, true)) {
    (void)removeItem(appendingPathComponent(p, encryptedFolderMarkerName));
    forgetEncryptedFolder(p);
    pathBadges().delLockedPath(mountPath(), p);
    pathBadges().delEncryptedPath(mountPath(), p);
  }

  Status removed = remoteRemoveDirectory(r);
  if (!removed && !isNotFound(removed.error())) return removed.error();
  invalidateRemovedItem(r);
  return {};
}

}  // namespace korimo

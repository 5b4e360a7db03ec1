// Removing a file or an empty folder. The local side is settled first (a
// running transfer is stopped), then the remote object is removed and the
// caches learn that it vanished. A file with a local change (written here,
// its upload waiting, running or failed) loses the change only once its
// object is known to be gone: a removal the service refuses or does not
// answer leaves the file, its data and its record exactly as they were, and
// the change uploads as it would have. A removal whose request went
// unanswered is looked after before the answer (the object gone: it was
// carried out; AS3Connection::removeFileAtPath); one the service carries
// out later still, after that look, is followed by the kept change's
// upload, which brings the newest content back, so an error answered
// still means the file ends as it was. A file made here
// that no upload may have stored (cacheObj::onlyHere) needs nothing from the
// service. Only "not found" counts as removed.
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

// A change made here that the service may not hold yet.
bool holdsLocalChange(cacheObjState state) {
  return state == cacheObjState::writeInProgress || state == cacheObjState::uploadInProgress ||
         state == cacheObjState::uploadError;
}

// Removes the file `p` (remote `r`) whose entry holds a local change: its
// upload is asked to stop (the change goes back to waiting) and held back,
// so that none starts while the removal runs; its object goes; only then
// does the change go. An upload that does not stop in time may still store
// the object: the removal is sent all the same, and once it succeeded the
// change is dropped and that upload, which finds its file gone when it
// ends, removes what it stored. None answered when, once its upload
// stopped, the file holds no local change any more (that upload completed):
// it is removed as any other file.
std::optional<Status> removeFileWithChange(baseConnection& c, const std::shared_ptr<cacheObj>& entry,
                                           const std::string& p, const std::string& r) {
  entry->beginWrite();
  struct Release {
    cacheObj& held;
    ~Release() { held.endWrite(); }
  } release{*entry};
  const bool stopped =
      stopTransferAndWait(c, entry, TransferKinds::uploads, Deadline::in(transferWaitTimeout).time());
  if (stopped && (c.cachedFile(p) != entry || !holdsLocalChange(entry->state()))) return std::nullopt;
  // Read only once no upload runs: an attempt may have stored the object.
  // A listing that cannot be had tells nothing (a file saved through a
  // temporary one made here replaced an object the service may hold).
  Error listingError;
  const bool listed = c.listedAttributes(r, false, &listingError) != nullptr;
  const bool knownAbsent = !listed && listingError.domain.empty() && listingError.code == 0;
  const bool noObject = stopped && knownAbsent && (entry->onlyHere() || isIgnoredPath(p, c.noAppleDouble()));
  if (!noObject) {
    Status removed = c.remoteRemoveItem(r);
    if (!removed && !isNotFound(removed.error())) return removed;
  }
  c.dropCachedFileWithUpload(p);
  c.invalidateRemovedItem(r);
  return Status();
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
  // The copies of a running folder move could bring it back: it waits
  // for that move to end.
  if (!waitOutRunningMoves(p)) return posixError(EBUSY);

  auto real = realPathForLocalPath(p, false, false);
  if (!real) real = realPathForLocalPath(p, true, false);
  if (!real) return real.error();
  const std::string r = real.value();

  // A read-only object is refused before anything changes, its pending
  // local changes included.
  if (isListedReadOnly(*this, r)) return posixError(EACCES);

  if (std::shared_ptr<cacheObj> entry = cachedFile(p); entry && holdsLocalChange(entry->state())) {
    if (std::optional<Status> removed = removeFileWithChange(*this, entry, p, r)) return *removed;
  }
  // No local change: a cached copy or one being downloaded at most.
  const CWCStatus status = check_write_cache(p, true, true, std::nullopt, std::nullopt, false);
  if (status == CWCStatus::deleteOk) {
    // A change written meanwhile went with the copy; the object goes too.
    if (!(isIgnoredPath(p, noAppleDouble()) && !listedAttributes(r))) {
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
  if (!waitOutRunningMoves(p)) return posixError(EBUSY);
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

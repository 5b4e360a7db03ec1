// Renaming or moving a file or folder within one volume. Every refusal runs
// before anything changes; an existing destination of the same kind is
// replaced only by a move that succeeded (the remote move replaces it, and
// its cached copy or pending upload ends afterwards). A source that exists
// only as a pending upload is not moved remotely: its upload now belongs to
// the destination. Every other source is moved by the remote side, waited
// for at most transferWaitTimeout; cache entries re-keyed to the
// destination go back when the remote move fails. A remote move is recorded
// before it starts (MoveJournal.h): one that outlives the wait is reported
// as done, carried on in the background and, after a crash, at the next
// start. A folder still being moved, and what is in it, is neither moved
// nor the destination of a move until that move has ended (EBUSY). A file
// is not moved onto a name whose removed file's upload is still on the wire
// (waited for at most transferWaitTimeout, then EBUSY).
//
// Locks: none held across a remote call or a wait; cachedFiles (also for
// uploadsOnTheWire) and encryptorPathMap are taken for short holds, one at a
// time.
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "engine/IgnoredPaths.h"
#include "engine/MoveJournal.h"
#include "engine/NewItemNames.h"
#include "engine/baseConnection.h"
#include "engine/CCrypto.h"
#include "engine/LongMoveWorker.h"
#include "engine/WriteCacheMove.h"
#include "engine/CacheConstants.h"
#include "engine/ItemChecks.h"
#include "engine/TransferStop.h"
#include "engine/cacheObj.h"
#include "foundation/Constants.h"
#include "foundation/FileAttributes.h"
#include "foundation/PathHelpers.h"
#include "foundation/Unicode.h"

namespace korimo {

namespace {

bool hasEncryptedExtension(const std::string& path) {
  const std::string ext = pathExtension(path);
  return ext == encryptedFileExtension || ext == encryptedNameFileExtension;
}

// Stops a running upload of `entry` (its flag is set under stopTransferLock;
// lock order: docs/locking.md); answers false when it still runs after
// transferWaitTimeout.
bool stopUpload(baseConnection& c, const std::shared_ptr<cacheObj>& entry) {
  return stopTransferAndWait(c, entry, TransferKinds::uploads, secondsFromNow(transferWaitTimeout));
}

// Waits (at most transferWaitTimeout) until no upload of `remotePath` is on
// the wire; answers false when one still is. Such an upload belongs to a file
// removed meanwhile: it lands late and is then deleted again, which would
// take a file moved onto its name along.
bool waitForUploadOnTheWire(baseConnection& c, const std::string& remotePath) {
  return c.transfersChanged.waitUntil(secondsFromNow(transferWaitTimeout), [&] {
    return synchronizedOn(c.cachedFiles, [&] { return c.uploadsOnTheWire.count(remotePath) == 0; });
  });
}

}  // namespace

Status baseConnection::moveItem(const OptionalPath& source, const OptionalPath& destination) {
  if (!source || source->empty() || !destination || destination->empty()) return posixError(ENOENT);
  const std::string src = unicode::decomposed(*source).value_or(*source);
  const std::string dst = unicode::decomposed(*destination).value_or(*destination);
  if (src == "/" || dst == "/") return posixError(EBUSY);
  if (Status allowed = newItemNameAllowed(dst); !allowed) return allowed;

  // Protected folders.
  if (isInLockedFolder(src) || isBeingEncryptedOrDecrypted(src) || isInLockedFolder(dst) ||
      isBeingEncryptedOrDecrypted(dst)) {
    return posixError(EROFS);
  }
  // A folder still being moved, and what is in it, stays as it is until
  // that move has ended.
  if (touchesRunningMove(src) || touchesRunningMove(dst)) return posixError(EBUSY);

  // The boundary of an encrypted folder is crossed only by a whole
  // encrypted folder moving to a plain place.
  const std::shared_ptr<CCrypto> dstCrypto = encryptorForPath(dst);
  bool encryptedRootMove = false;
  bool dataRoot = false;
  if (!dstCrypto && (isInEncryptedFolder(src, true) || isInNameEncryptedFolder(src, true))) {
    encryptedRootMove = true;
    dataRoot = isInEncryptedFolder(src, true);
  } else {
    const std::shared_ptr<CCrypto> srcCrypto = encryptorForPath(src);
    if (static_cast<bool>(srcCrypto) != static_cast<bool>(dstCrypto)) return posixError(EXDEV);
    if (srcCrypto && srcCrypto->key() != dstCrypto->key()) return posixError(EXDEV);
  }

  // The source.
  auto a = attributesOfItem(src, nullptr);
  if (!a) return a.error();
  if (!a->type) return inputOutputError("The source has no type");
  const FileType srcType = *a->type;
  const bool srcIsDir = srcType == FileType::directory;

  // A rename onto itself changes nothing; a folder cannot go inside itself.
  if (src == dst) return {};
  if (dst.starts_with(src + "/")) return posixError(EINVAL);

  // The destination: free only when it is not found; an existing one must
  // be of the same kind.
  bool dstExists = false;
  auto b = attributesOfItem(dst, nullptr);
  if (b) {
    dstExists = true;
    if (!b->type) return inputOutputError("The destination has no type");
    if (*b->type != srcType) return posixError(srcIsDir ? ENOTDIR : EISDIR);
  } else if (!isNotFound(b.error())) {
    return b.error();
  }

  // Remote paths.
  auto realSource = realPathForLocalPath(src, false, srcIsDir);
  if (!realSource) realSource = realPathForLocalPath(src, true, srcIsDir);
  if (!realSource) return realSource.error();
  const std::string rs = realSource.value();
  std::string rd;
  if (dstCrypto && !srcIsDir && !hasEncryptedExtension(rs)) {
    auto parent = realPathForLocalPath(deletingLastPathComponent(dst), false, true);
    if (!parent) return parent.error();
    rd = appendingPathComponent(parent.value(), lastPathComponent(dst));
  } else {
    auto realDestination = realPathForLocalPath(dst, true, srcIsDir);
    if (!realDestination) return realDestination.error();
    rd = realDestination.value();
  }
  // Nothing moves when a name would grow too long for the storage: the
  // item's own, that of a local file below a moved folder, or that of an
  // item stored below it.
  if (Status fits = storageHoldsPath(rd, srcIsDir); !fits) return fits;
  if (srcIsDir) {
    const std::vector<std::string> below = synchronizedOn(cachedFiles, [&] {
      std::vector<std::string> paths;
      for (const auto& [path, entry] : cachedFiles.entries) {
        if (path.starts_with(src + "/")) paths.push_back(path);
      }
      return paths;
    });
    for (const std::string& path : below) {
      if (Status fits = storageHoldsPath(rd + path.substr(src.size()), false); !fits) return fits;
    }
    // ... and those stored below it (this may list its whole tree).
    if (Status fits = checkMovedFolderFits(shared_from_this(), rs, rd); !fits) return fits;
  }

  // Every refusal of replacing the destination, and of moving the source,
  // runs before anything changes.
  if (dstExists) {
    if (isListedReadOnly(*this, rd)) return posixError(EACCES);
    if (srcIsDir) {
      auto names = contentsOfDirectory(dst);
      if (!names) return names.error();
      if (!names->empty()) return posixError(ENOTEMPTY);
    }
  }
  if (isListedReadOnly(*this, rs)) return posixError(EACCES);

  // A running upload of the destination would land after the move and
  // undo it: it is stopped now, and ended only once the move succeeded.
  std::shared_ptr<cacheObj> dstEntry = dstExists && !srcIsDir ? cachedFile(dst) : nullptr;
  bool dstUploadStopped = false;
  if (dstEntry && dstEntry->state() == cacheObjState::uploadInProgress) {
    if (!stopUpload(*this, dstEntry)) return posixError(EBUSY);
    dstUploadStopped = true;
  }
  if (!srcIsDir && !waitForUploadOnTheWire(*this, rd)) return posixError(EBUSY);
  auto restoreDestination = [&] {
    if (dstUploadStopped && cachedFile(dst) == dstEntry && dstEntry->state() == cacheObjState::writeInProgress) {
      scheduleUpload(dst, std::nullopt, uploadDelay);
    }
  };

  // The local side: cache entries follow the move, recorded so that a
  // failure can take them back.
  std::vector<WriteCacheMove> moves;
  const std::optional<std::string> eMoveToPath =
      !srcIsDir && hasEncryptedExtension(rd) ? std::optional<std::string>(rd) : std::nullopt;
  const CWCStatus status = checkWriteCacheForMove(src, dst, eMoveToPath, moves);
  std::shared_ptr<cacheObj> movedToDestination;
  for (const WriteCacheMove& move : moves) {
    if (move.to == dst) movedToDestination = move.entry;
  }
  auto setEncryptedPathOfDestination = [&] {
    if (std::shared_ptr<cacheObj> entry = cachedFile(dst)) {
      entry->setEncryptedPath(rd != dst ? std::optional<std::string>(rd) : std::nullopt);
    }
  };

  if (status == CWCStatus::transferring) {
    // The source's upload did not stop: moving now would let it land at
    // the old name after the move.
    undoWriteCacheMoves(moves);
    restoreDestination();
    return posixError(EBUSY);
  }

  if (status == CWCStatus::moveOk) {
    // Only a pending upload: its old remote object, if any, goes; the
    // upload creates the destination later.
    if (!(isIgnoredPath(src, noAppleDouble()) && !listedAttributes(rs))) {
      Status removed = remoteRemoveItem(rs);
      if (!removed && !isNotFound(removed.error())) {
        undoWriteCacheMoves(moves);
        restoreDestination();
        return removed.error();
      }
    }
    commitWriteCacheMoves(moves);
    invalidateRemovedItem(rs);
    setEncryptedPathOfDestination();
    if (auto parent = listedAttributes(deletingLastPathComponent(rd))) {
      parent->setModificationDate(Clock::shared().now());
    }
    return {};
  }

  // The remote move, recorded first so that it is carried on after a crash,
  // and waited for at most transferWaitTimeout.
  auto plan = remoteMovePlan(rs, rd);
  if (!plan) {
    undoWriteCacheMoves(moves);
    restoreDestination();
    return plan.error();
  }
  RecordedMove record;
  record.className = className();
  record.options = options();
  record.src = src;
  record.dst = dst;
  record.rs = rs;
  record.rd = rd;
  record.folder = srcIsDir;
  record.plan = std::move(plan).value();
  record.owner = this;
  auto begun = MoveJournal::shared().begin(std::move(record));
  if (!begun) {
    undoWriteCacheMoves(moves);
    restoreDestination();
    return begun.error();
  }
  auto moved = runLongMove(shared_from_this(), begun.value(), srcType, *a);
  if (!moved) {
    undoWriteCacheMoves(moves);
    restoreDestination();
    return moved.error();
  }

  if (encryptedRootMove) {
    // The secret store is asked only once the lock is released: its calls
    // may take seconds, and every request of the volume takes that lock.
    const bool hadCipher =
        synchronizedOn(encryptorPathMap, [&] { return moveEncryptorEntries(dataRoot, src, dst); });
    if (hadCipher) moveSavedFolderPassword(src, dst);
  }
  commitWriteCacheMoves(moves);
  synchronizedOn(cachedFiles, [&] {
    // The replaced destination's own copy or pending upload ends.
    std::shared_ptr<cacheObj> atDestination = cachedFiles.get(dst);
    if (atDestination && atDestination != movedToDestination) dropCachedFileWithUpload(dst);
    renameCachedFile(src, dst);
  });
  setEncryptedPathOfDestination();

  invalidateRemovedItem(rs);
  // A replaced folder's cached listing showed it empty.
  if (dstExists) invalidateRemovedItem(rd);
  std::shared_ptr<fileAttributes> entered = moved.value();
  if (!entered) {
    FileAttributeDict made;
    made.type = srcType;
    if (a->size) made.size = a->size;
    entered = std::make_shared<abstractFileAttributes>(made);
  }
  invalidateChangedItem(rd, entered);

  if (encryptedRootMove) (void)attributesOfItem(appendingPathComponent(dst, encryptedFolderMarkerName), nullptr);
  return {};
}

}  // namespace korimo

// Renaming or moving a file or folder within one volume. Every refusal runs
// before anything changes; an existing destination of the same kind is
// replaced only by a move that succeeded (the remote move replaces it, and
// its cached copy or pending upload ends afterwards). A source that exists
// only as a pending upload is not moved remotely: its upload now belongs to
// the destination. Every other source is moved by the remote side, waited
// for at most transferWaitTimeout; cache entries re-keyed to the
// destination go back when the remote move fails (LocalMoveSide takes
// them back on every way out but success). A remote move is recorded
// before it starts (MoveJournal.h): one that outlives the wait, or that
// failed after something may have moved, is reported as done and carried
// on in the background and, after a crash, at the next start; only a move
// that left (or is taking) every object back where it was answers its
// error (RunningMove.h). A folder still being moved, and what is in it, is
// neither moved nor the destination of a move until that move has ended:
// the request waits for it while it moves on (EBUSY once it stalls). A file
// is not moved onto a name whose removed file's upload is still on the wire,
// nor a folder while such an upload below either name is (waited for at most
// transferWaitTimeout, then EBUSY).
//
// Locks: none held across a remote call or a wait; cachedFiles (also for
// uploadsOnTheWire) and encryptorPathMap are taken for short holds, one at a
// time.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "engine/cache/IgnoredPaths.h"
#include "engine/moves/MoveJournal.h"
#include "engine/listings/NewItemNames.h"
#include "engine/baseConnection.h"
#include "engine/crypt/CCrypto.h"
#include "engine/moves/MoveLookups.h"
#include "engine/moves/RunningMove.h"
#include "engine/cache/WriteCacheMove.h"
#include "engine/CacheConstants.h"
#include "engine/listings/ItemChecks.h"
#include "engine/cache/TransferStop.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Deadline.h"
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
  return stopTransferAndWait(c, entry, TransferKinds::uploads, Deadline::in(transferWaitTimeout).time());
}

// Waits (at most transferWaitTimeout) until no upload of one of `paths`
// (with `folders`, of anything below one of them) is on the wire; answers
// false when one still is. Such an upload belongs to a file removed meanwhile: it
// lands late and is then deleted again, which would take a file moved onto
// its name along (or, landing in a folder before the move lists it, move the
// removed file along).
bool waitForUploadOnTheWire(baseConnection& c, const std::vector<std::string>& paths, bool folders) {
  auto onTheWire = [&](const std::string& path) {
    if (!folders) return c.uploadsOnTheWire.count(path) != 0;
    const std::string prefix = path == "/" ? path : path + "/";
    auto it = c.uploadsOnTheWire.lower_bound(prefix);
    return it != c.uploadsOnTheWire.end() && it->starts_with(prefix);
  };
  return c.transfersChanged.waitUntil(Deadline::in(transferWaitTimeout).time(), [&] {
    return synchronizedOn(c.cachedFiles,
                          [&] { return std::none_of(paths.begin(), paths.end(), onTheWire); });
  });
}

// What the checks of one move request found out; filled step by step.
struct MoveRequest {
  std::string src, dst;  // volume paths (NFD)
  std::string rs, rd;    // remote paths
  FileAttributeDict a;   // the source's attributes
  FileType srcType = FileType::regular;
  bool srcIsDir = false;
  bool dstExists = false;
  std::shared_ptr<CCrypto> dstCrypto;
  bool encryptedRootMove = false;  // an encrypted folder's root moving to a plain place
  bool dataRoot = false;           // ... whose names are plain
};

// Protected folders, running moves and the boundary of an encrypted folder,
// which is crossed only by a whole encrypted folder moving to a plain place.
Status refuseProtected(baseConnection& c, MoveRequest& m) {
  if (c.isInLockedFolder(m.src) || c.isBeingEncryptedOrDecrypted(m.src) || c.isInLockedFolder(m.dst) ||
      c.isBeingEncryptedOrDecrypted(m.dst)) {
    return posixError(EROFS);
  }
  // A folder still being moved, and what is in it, stays as it is until
  // that move has ended: the request waits for it.
  if (!c.waitOutRunningMoves(m.src) || !c.waitOutRunningMoves(m.dst)) return posixError(EBUSY);
  m.dstCrypto = c.encryptorForPath(m.dst);
  if (!m.dstCrypto && (c.isInEncryptedFolder(m.src, true) || c.isInNameEncryptedFolder(m.src, true))) {
    m.encryptedRootMove = true;
    m.dataRoot = c.isInEncryptedFolder(m.src, true);
    return {};
  }
  const std::shared_ptr<CCrypto> srcCrypto = c.encryptorForPath(m.src);
  if (static_cast<bool>(srcCrypto) != static_cast<bool>(m.dstCrypto)) return posixError(EXDEV);
  if (srcCrypto && srcCrypto->key() != m.dstCrypto->key()) return posixError(EXDEV);
  return {};
}

// The source must exist; an existing destination must be of the same kind.
Status readBothEnds(baseConnection& c, MoveRequest& m) {
  auto a = c.attributesOfItem(m.src, nullptr);
  if (!a) return a.error();
  if (!a->type) return inputOutputError("The source has no type");
  m.a = *a;
  m.srcType = *a->type;
  m.srcIsDir = m.srcType == FileType::directory;
  if (m.src == m.dst) return {};
  if (m.dst.starts_with(m.src + "/")) return posixError(EINVAL);
  auto b = c.attributesOfItem(m.dst, nullptr);
  if (b) {
    m.dstExists = true;
    if (!b->type) return inputOutputError("The destination has no type");
    if (*b->type != m.srcType) return posixError(m.srcIsDir ? ENOTDIR : EISDIR);
  } else if (!isNotFound(b.error())) {
    return b.error();
  }
  return {};
}

Status findRemotePaths(baseConnection& c, MoveRequest& m) {
  auto realSource = c.realPathForLocalPath(m.src, false, m.srcIsDir);
  if (!realSource) realSource = c.realPathForLocalPath(m.src, true, m.srcIsDir);
  if (!realSource) return realSource.error();
  m.rs = realSource.value();
  if (m.dstCrypto && !m.srcIsDir && !hasEncryptedExtension(m.rs)) {
    auto parent = c.realPathForLocalPath(deletingLastPathComponent(m.dst), false, true);
    if (!parent) return parent.error();
    m.rd = appendingPathComponent(parent.value(), lastPathComponent(m.dst));
  } else {
    auto realDestination = c.realPathForLocalPath(m.dst, true, m.srcIsDir);
    if (!realDestination) return realDestination.error();
    m.rd = realDestination.value();
  }
  return {};
}

// Nothing moves when a name would grow too long for the storage (the
// item's own, or that of a local file below a moved folder; that of an item
// stored below it is the plan's to check), nor onto a non-empty folder or a
// read-only item.
Status refuseWhatCannotMove(baseConnection& c, const MoveRequest& m) {
  if (Status fits = c.storageHoldsPath(m.rd, m.srcIsDir); !fits) return fits;
  if (m.srcIsDir) {
    const std::vector<std::string> below = synchronizedOn(c.cachedFiles, [&] {
      std::vector<std::string> paths;
      for (const auto& [path, entry] : c.cachedFiles.entries) {
        if (path.starts_with(m.src + "/")) paths.push_back(path);
      }
      return paths;
    });
    for (const std::string& path : below) {
      if (Status fits = c.storageHoldsPath(m.rd + path.substr(m.src.size()), false); !fits) return fits;
    }
    // Those stored below it are checked by the plan, which lists them.
  }
  if (m.dstExists) {
    if (isListedReadOnly(c, m.rd)) return posixError(EACCES);
    if (m.srcIsDir) {
      auto names = c.contentsOfDirectory(m.dst);
      if (!names) return names.error();
      if (!names->empty()) return posixError(ENOTEMPTY);
    }
  }
  if (isListedReadOnly(c, m.rs)) return posixError(EACCES);
  return {};
}

// Both names held from before any cache entry moves until the move's
// record holds them (or the request gave up): an upload due in between
// waits, so that the move's copies never land over it.
class NamesHeld {
 public:
  explicit NamesHeld(std::string token) : token_(std::move(token)) {}
  NamesHeld(const NamesHeld&) = delete;
  NamesHeld& operator=(const NamesHeld&) = delete;
  ~NamesHeld() { MoveJournal::shared().release(token_); }

 private:
  const std::string token_;
};

// The local side of a move that can still fail: the destination's stopped
// upload and the cache entries filed under the destination go back unless
// the move is kept.
class LocalMoveSide {
 public:
  LocalMoveSide(baseConnection& c, const MoveRequest& m) : c_(c), m_(m) {}
  LocalMoveSide(const LocalMoveSide&) = delete;
  LocalMoveSide& operator=(const LocalMoveSide&) = delete;
  ~LocalMoveSide() {
    if (kept_) return;
    c_.undoWriteCacheMoves(moves_);
    if (dstUploadStopped_ && c_.cachedFile(m_.dst) == dstEntry_ &&
        dstEntry_->state() == cacheObjState::writeInProgress) {
      c_.scheduleUpload(m_.dst, std::nullopt, uploadDelay);
    }
  }

  // A running upload of the destination would land after the move and
  // undo it: it is stopped now, and ended only once the move succeeded. A
  // file is not moved onto a name whose removed file's upload is still on
  // the wire.
  Status stopDestinationUpload() {
    dstEntry_ = m_.dstExists && !m_.srcIsDir ? c_.cachedFile(m_.dst) : nullptr;
    if (dstEntry_ && dstEntry_->state() == cacheObjState::uploadInProgress) {
      if (!stopUpload(c_, dstEntry_)) return posixError(EBUSY);
      dstUploadStopped_ = true;
    }
    if (!m_.srcIsDir && !waitForUploadOnTheWire(c_, {m_.rd}, false)) return posixError(EBUSY);
    return {};
  }
  // The cache entries follow the move, recorded so that a failure can take
  // them back.
  CWCStatus fileCacheEntriesUnderDestination() {
    const std::optional<std::string> eMoveToPath =
        !m_.srcIsDir && hasEncryptedExtension(m_.rd) ? std::optional<std::string>(m_.rd) : std::nullopt;
    const CWCStatus status = c_.checkWriteCacheForMove(m_.src, m_.dst, eMoveToPath, moves_);
    for (const WriteCacheMove& move : moves_) {
      if (move.to == m_.dst) movedToDestination_ = move.entry;
    }
    return status;
  }
  // The local file of the replaced destination's pending upload, if any
  // (it must not upload over the moved file after a crash).
  std::vector<std::string> replacedLocalFiles() const {
    if (!dstEntry_) return {};
    const cacheObjState state = dstEntry_->state();
    if (state != cacheObjState::writeInProgress && state != cacheObjState::uploadError &&
        state != cacheObjState::uploadInProgress) {
      return {};
    }
    return {dstEntry_->localUrl()};
  }
  // The local files of the moved entries, and of every pending upload
  // filed under the destination now (one an earlier move took along
  // included): their stored upload records follow the move at the next
  // start.
  std::vector<std::string> movedLocalFiles() const {
    std::vector<std::string> files;
    for (const WriteCacheMove& move : moves_) {
      if (move.entry) files.push_back(move.entry->localUrl());
    }
    synchronizedOn(c_.cachedFiles, [&] {
      for (const auto& [path, entry] : c_.cachedFiles.entries) {
        if (!entry || !isAtOrInside(path, m_.dst)) continue;
        const cacheObjState state = entry->state();
        if (state != cacheObjState::writeInProgress && state != cacheObjState::uploadError &&
            state != cacheObjState::uploadInProgress) {
          continue;
        }
        if (std::find(files.begin(), files.end(), entry->localUrl()) == files.end()) {
          files.push_back(entry->localUrl());
        }
      }
    });
    return files;
  }
  // Whether the moved file was made here and never uploaded, and the
  // listing held here shows no object under the source's name either.
  bool movedFileOnlyHere() const {
    return movedToDestination_ && movedToDestination_->onlyHere() && !c_.listedAttributes(m_.rs);
  }
  // The entry filed under the destination, if any.
  const std::shared_ptr<cacheObj>& movedEntry() const { return movedToDestination_; }
  // The move happened: the entries stay where they were filed, and the
  // replaced destination's own copy or pending upload ends.
  void keep(bool replacing) {
    kept_ = true;
    c_.commitWriteCacheMoves(moves_);
    if (!replacing) return;
    synchronizedOn(c_.cachedFiles, [&] {
      std::shared_ptr<cacheObj> atDestination = c_.cachedFiles.get(m_.dst);
      if (atDestination && atDestination != movedToDestination_) c_.dropCachedFileWithUpload(m_.dst);
      c_.renameCachedFile(m_.src, m_.dst);
    });
  }

 private:
  baseConnection& c_;
  const MoveRequest& m_;
  std::vector<WriteCacheMove> moves_;
  std::shared_ptr<cacheObj> movedToDestination_;
  std::shared_ptr<cacheObj> dstEntry_;
  bool dstUploadStopped_ = false;
  bool kept_ = false;
};

void setEncryptedPathOfDestination(baseConnection& c, const MoveRequest& m) {
  if (std::shared_ptr<cacheObj> entry = c.cachedFile(m.dst)) {
    entry->setEncryptedPath(m.rd != m.dst ? std::optional<std::string>(m.rd) : std::nullopt);
  }
}

// Only a pending upload: its old remote object, if any, goes; the upload
// creates the destination later. A file never uploaded has no object: its
// move asks the service nothing.
Status movePendingUpload(baseConnection& c, const MoveRequest& m, LocalMoveSide& local) {
  if (!local.movedFileOnlyHere() && !(isIgnoredPath(m.src, c.noAppleDouble()) && !c.listedAttributes(m.rs))) {
    // The upload filed under the destination waits until the old object
    // is gone: a removal that fails leaves both names as they were, not
    // the bytes stored under the new one already.
    const std::shared_ptr<cacheObj> held = local.movedEntry();
    if (held) held->beginWrite();
    Status removed = c.remoteRemoveItem(m.rs);
    if (held) held->endWrite();
    if (!removed && !isNotFound(removed.error())) return removed.error();
  }
  local.keep(false);
  // The name it takes may hold an object on the service: the replaced
  // file's, or what that file's upload, stopped just now, stored after
  // all. The moved file is no longer one the service cannot hold, or its
  // removal would leave that object to show again.
  if (m.dstExists) {
    if (const std::shared_ptr<cacheObj>& moved = local.movedEntry()) moved->setOnlyHere(false);
  }
  c.invalidateRemovedItem(m.rs);
  setEncryptedPathOfDestination(c, m);
  if (auto parent = c.listedAttributes(deletingLastPathComponent(m.rd))) {
    parent->setModificationDate(Clock::shared().now());
  }
  return {};
}

// The caches after a remote move: the cipher of a moved encrypted folder,
// the cached files, and the listings of both names.
void followRemoteMove(baseConnection& c, const MoveRequest& m, LocalMoveSide& local,
                      const std::shared_ptr<fileAttributes>& answered) {
  if (m.encryptedRootMove) {
    // The secret store is asked only once the lock is released: its calls
    // may take seconds, and every request of the volume takes that lock.
    const bool hadCipher =
        synchronizedOn(c.encryptorPathMap, [&] { return c.moveEncryptorEntries(m.dataRoot, m.src, m.dst); });
    if (hadCipher) c.moveSavedFolderPassword(m.src, m.dst);
  }
  local.keep(true);
  setEncryptedPathOfDestination(c, m);

  c.invalidateRemovedItem(m.rs);
  // A replaced folder's cached listing showed it empty.
  if (m.dstExists) c.invalidateRemovedItem(m.rd);
  std::shared_ptr<fileAttributes> entered = answered;
  if (!entered) {
    FileAttributeDict made;
    made.type = m.srcType;
    if (m.a.size) made.size = m.a.size;
    entered = std::make_shared<abstractFileAttributes>(made);
  }
  c.invalidateChangedItem(m.rd, entered);
  if (m.encryptedRootMove) (void)c.attributesOfItem(appendingPathComponent(m.dst, encryptedFolderMarkerName), nullptr);
}

// The remote move, planned, recorded so that it is carried on after a
// crash, and waited for at most transferWaitTimeout. A file's plan is read
// now (waited for while it makes progress); a folder's names its keys only,
// and its first attempt lists it: the rename is answered once the record is
// written, within folderRenameAnswerWait, however big the folder.
Result<std::shared_ptr<fileAttributes>> moveRemotely(baseConnection& c, const MoveRequest& m, LocalMoveSide& local) {
  auto plan = m.srcIsDir ? c.remoteMoveKeys(m.rs, m.rd) : planMoveWithin(c.shared_from_this(), m.rs, m.rd);
  if (!plan) return plan.error();
  RecordedMove record;
  record.className = c.className();
  record.options = c.options();
  record.src = m.src;
  record.dst = m.dst;
  record.rs = m.rs;
  record.rd = m.rd;
  record.folder = m.srcIsDir;
  record.plan = std::move(plan).value();
  record.uploads = local.movedLocalFiles();
  record.replaced = local.replacedLocalFiles();
  if (m.srcIsDir) {
    synchronizedOn(c.cachedFiles, [&] {
      c.uploadsCarriedByMoves.insert(record.uploads.begin(), record.uploads.end());
    });
  }
  // The caches follow a success before the move may end unmoved.
  return RunningMove::begin(c.shared_from_this(), std::move(record), m.srcType, m.a,
                            [&](const std::shared_ptr<fileAttributes>& answered) {
                              followRemoteMove(c, m, local, answered);
                            });
}

}  // namespace

Status baseConnection::moveItem(const OptionalPath& source, const OptionalPath& destination) {
  if (!source || source->empty() || !destination || destination->empty()) return posixError(ENOENT);
  MoveRequest m;
  m.src = unicode::decomposed(*source).value_or(*source);
  m.dst = unicode::decomposed(*destination).value_or(*destination);
  if (m.src == "/" || m.dst == "/") return posixError(EBUSY);
  if (Status allowed = newItemNameAllowed(m.dst); !allowed) return allowed;
  if (Status allowed = encryptedFolderTakesName(m.dst); !allowed) return allowed;
  if (Status allowed = refuseProtected(*this, m); !allowed) return allowed;
  if (Status read = readBothEnds(*this, m); !read) return read;
  // A rename onto itself changes nothing.
  if (m.src == m.dst) return {};
  if (Status found = findRemotePaths(*this, m); !found) return found;
  // Every refusal of replacing the destination, and of moving the source,
  // runs before anything changes.
  if (Status allowed = refuseWhatCannotMove(*this, m); !allowed) return allowed;

  auto held = MoveJournal::shared().hold(*this, m.src, m.dst);
  if (!held) return held.error();
  const NamesHeld names(std::move(held).value());
  LocalMoveSide local(*this, m);
  if (Status stopped = local.stopDestinationUpload(); !stopped) return stopped;
  const CWCStatus status = local.fileCacheEntriesUnderDestination();
  // The source's upload did not stop: moving now would let it land at the
  // old name after the move.
  if (status == CWCStatus::transferring) return posixError(EBUSY);
  // What is still on the wire below a folder's names (its own uploads were
  // stopped just now) is a removed file's upload.
  if (m.srcIsDir && !waitForUploadOnTheWire(*this, {m.rs, m.rd}, true)) return posixError(EBUSY);
  if (status == CWCStatus::moveOk) return movePendingUpload(*this, m, local);
  auto moved = moveRemotely(*this, m, local);
  if (!moved) return moved.error();
  return {};
}

}  // namespace korimo

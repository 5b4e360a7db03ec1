// The write-cache check: before a path is removed or moved remotely, its
// local copy is settled. A pending upload is dropped (removal) or carried
// over to the destination (move); a running upload is told to stop and
// waited for; an idle or downloading copy is re-keyed (move) or waited for
// until it is idle.
//
// Locks: cachedFiles for each look-up and each change (short holds, with
// scheduleUpload and removeUpload nested inside, as everywhere); the moved
// files' records are written after it is released (each write flushes); a
// stop request takes the entry's own lock, then stopTransferLock. Every
// wait sleeps with no lock held and ends at its deadline on the process
// clock.
#include <sys/stat.h>

#include <chrono>

#include "engine/baseConnection.h"
#include "engine/PathBadges.h"
#include "engine/cache/TransferStop.h"
#include "engine/cache/WriteCacheMove.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Deadline.h"
#include "foundation/Constants.h"
#include "foundation/Log.h"
#include "foundation/OwnFile.h"
#include "foundation/PathHelpers.h"

namespace korimo {

namespace {

constexpr double idleWaitLimit = daemonTimeout - 5.0;

bool holdsPendingUpload(cacheObjState state) {
  return state == cacheObjState::writeInProgress || state == cacheObjState::uploadError;
}

// Asks a running transfer of `entry` to stop: its flag is set under
// stopTransferLock, the lock the upload completion runs under (lock order:
// docs/locking.md).
void requestStop(baseConnection& connection, const std::shared_ptr<cacheObj>& entry) {
  synchronizedOn(connection.stopTransferLock, [&] { entry->setStopTransfer(true); });
}

// Ends the pending or failed upload of an entry that left the cache (or is
// about to be replaced), or stops its running upload.
void endUploadOf(baseConnection& connection, const std::shared_ptr<cacheObj>& entry, const std::string& path) {
  if (!entry) return;
  const cacheObjState state = entry->state();
  if (holdsPendingUpload(state)) {
    connection.removeUpload(entry, path);
  } else if (state == cacheObjState::uploadInProgress || state == cacheObjState::downloadInProgress) {
    requestStop(connection, entry);
  }
}

// Files `entry` (found under `from`) under `to`; the caller holds the
// cachedFiles lock. Without a journal the entry `to` held before ends its
// upload at once (before the moved entry's upload is scheduled there).
void fileUnder(baseConnection& connection, const std::string& from, const std::string& to,
               const std::shared_ptr<cacheObj>& entry, const std::optional<std::string>& remoteTo, bool pending,
               std::vector<WriteCacheMove>* moves) {
  auto& map = connection.cachedFiles.entries;
  auto found = map.find(from);
  if (found != map.end() && found->second == entry) map.erase(found);
  std::shared_ptr<cacheObj> displaced;
  auto existing = map.find(to);
  if (existing != map.end() && existing->second != entry) displaced = existing->second;
  WriteCacheMove move{from, to, entry, entry->encryptedPath(), pending, displaced};
  if (!moves && displaced) {
    map.erase(to);
    endUploadOf(connection, displaced, to);
  }
  entry->setUnencryptedPath(to);
  entry->setEncryptedPath(remoteTo);
  map[to] = entry;
  if (moves) moves->push_back(std::move(move));
}

CWCStatus checkBody(baseConnection& c, const std::string& path, bool wait, bool deleting,
                    const std::optional<std::string>& moveToPath, const std::optional<std::string>& eMoveToPath,
                    bool waitOnlyIfNonZero, std::vector<WriteCacheMove>* moves);

// The remote name `newPath` gets: of an existing object there, else the one a
// new object would get; none when neither can be had.
std::optional<std::string> remoteNameAt(baseConnection& c, const std::string& newPath) {
  std::optional<std::string> remote;
  if (auto r = c.realPathForLocalPath(newPath, false)) {
    remote = r.value();
  } else if (auto r2 = c.realPathForLocalPath(newPath, true)) {
    remote = r2.value();
  }
  return remote;
}

// A moved folder takes every cached entry below it along; none answered
// when `path` is no folder.
std::optional<CWCStatus> moveFolderEntries(baseConnection& c, const std::string& path, bool wait, bool deleting,
                                           const std::string& moveToPath, bool waitOnlyIfNonZero,
                                           std::vector<WriteCacheMove>* moves) {
  auto attributes = c.attributesOfItem(path, nullptr);
  if (!attributes || attributes->type != FileType::directory) return std::nullopt;
  std::vector<std::string> keys = synchronizedOn(c.cachedFiles, [&] {
    std::vector<std::string> all;
    for (const auto& [key, entry] : c.cachedFiles.entries) all.push_back(key);
    return all;
  });
  const std::string prefix = path.ends_with("/") ? path : path.empty() ? std::string("/") : path + "/";
  for (const std::string& key : keys) {
    if (!key.starts_with(prefix)) continue;
    const std::string rel = key.substr(prefix.size());
    const std::string newPath = appendingPathComponent(moveToPath, rel);
    std::optional<std::string> remote = remoteNameAt(c, newPath);
    // An upload below it that did not stop would land at the old name
    // after the move: nothing more is moved (the caller undoes `moves`).
    if (checkBody(c, key, wait, deleting, newPath, remote, waitOnlyIfNonZero, moves) == CWCStatus::transferring) {
      return CWCStatus::transferring;
    }
  }
  return CWCStatus::notCached;
}

// The cached entry of `path` as the check found it, and the check's answer
// when the look-up settled it already.
struct Lookup {
  std::shared_ptr<cacheObj> entry;
  std::optional<cacheObjState> initialState;
  std::int64_t size = 0;  // of its local file, looked at only for waitOnlyIfNonZero
  std::optional<CWCStatus> settled;
};

// Looks the entry of `path` up and, in the same hold of the cachedFiles
// lock, settles a pending upload (dropped, carried over to the destination,
// or scheduled now for a wait) and an idle or downloading copy that moves.
Lookup lookUpAndSettle(baseConnection& c, const std::string& path, bool wait, bool deleting,
                       const std::optional<std::string>& moveToPath, const std::optional<std::string>& eMoveToPath,
                       bool waitOnlyIfNonZero, std::vector<WriteCacheMove>* moves) {
  Lookup found;
  synchronizedOn(c.cachedFiles, [&] {
    auto at = c.cachedFiles.entries.find(path);
    if (at == c.cachedFiles.entries.end() || !at->second) return;
    std::shared_ptr<cacheObj>& entry = found.entry;
    entry = at->second;
    found.initialState = entry->state();
    if (waitOnlyIfNonZero) found.size = static_cast<std::int64_t>(localFileSize(entry->localUrl()).value_or(0));
    if (*found.initialState == cacheObjState::writeInProgress) {
      if (deleting) {
        c.dropCachedFileWithUpload(path);
        found.settled = CWCStatus::deleteOk;
      } else if (moveToPath) {
        fileUnder(c, path, *moveToPath, entry, eMoveToPath, true, moves);
        c.scheduleUpload(path, *moveToPath, transferWaitTimeout, !moves);
        found.settled = CWCStatus::moveOk;
      } else if (wait && !(waitOnlyIfNonZero && found.size == 0)) {
        c.scheduleUpload(path, std::nullopt, 0.0);
      }
    } else if (moveToPath && (*found.initialState == cacheObjState::none ||
                              *found.initialState == cacheObjState::downloadInProgress)) {
      // An idle or downloading copy follows the name; its state stays.
      fileUnder(c, path, *moveToPath, entry, eMoveToPath, false, moves);
      found.settled = CWCStatus::notCached;
    }
  });
  return found;
}

// A running or failed upload of a path about to be removed or moved is
// stopped and waited for; then the entry is filed under the destination
// with its upload scheduled there (move), or leaves the cache (removal).
CWCStatus stopUploadThenSettle(baseConnection& c, const std::string& path, const std::shared_ptr<cacheObj>& entry,
                               const std::optional<std::string>& moveToPath,
                               const std::optional<std::string>& eMoveToPath, std::vector<WriteCacheMove>* moves) {
  if (!stopTransferAndWait(c, entry, TransferKinds::uploads, Deadline::in(transferWaitTimeout).time())) {
    return CWCStatus::transferring;
  }
  if (entry->state() == cacheObjState::uploadError) pathBadges().delErrorPath(c.mountPath(), path);
  if (moveToPath) {
    synchronizedOn(c.cachedFiles, [&] {
      entry->setState(cacheObjState::writeInProgress);
      fileUnder(c, path, *moveToPath, entry, eMoveToPath, true, moves);
      c.scheduleUpload(path, *moveToPath, transferWaitTimeout, !moves);
    });
    return CWCStatus::moveOk;
  }
  synchronizedOn(c.cachedFiles, [&] {
    auto found = c.cachedFiles.entries.find(path);
    if (found != c.cachedFiles.entries.end() && found->second == entry) c.cachedFiles.entries.erase(found);
    if (holdsPendingUpload(entry->state())) c.removeUpload(entry, path);
  });
  return CWCStatus::deleteOk;
}

// Waits until the copy of `path` is idle or has left the cache.
CWCStatus waitUntilIdle(baseConnection& c, const std::string& path) {
  // Woken by each state change of an entry (the file going idle, or its
  // entry leaving the cache with its upload).
  const bool idle = c.transfersChanged.waitUntil(Deadline::in(idleWaitLimit).time(), [&] {
    std::shared_ptr<cacheObj> current = c.cachedFile(path);
    return !current || current->state() == cacheObjState::none;
  });
  return idle ? CWCStatus::waitOk : CWCStatus::waitTimeOut;
}

CWCStatus checkBody(baseConnection& c, const std::string& path, bool wait, bool deleting,
                    const std::optional<std::string>& moveToPath, const std::optional<std::string>& eMoveToPath,
                    bool waitOnlyIfNonZero, std::vector<WriteCacheMove>* moves) {
  if (moveToPath) {
    if (auto folder = moveFolderEntries(c, path, wait, deleting, *moveToPath, waitOnlyIfNonZero, moves)) {
      return *folder;
    }
  }

  const Lookup found = lookUpAndSettle(c, path, wait, deleting, moveToPath, eMoveToPath, waitOnlyIfNonZero, moves);
  if (found.settled) return *found.settled;
  if (!found.entry) return CWCStatus::notCached;

  if ((deleting || moveToPath) &&
      (*found.initialState == cacheObjState::uploadInProgress || *found.initialState == cacheObjState::uploadError)) {
    return stopUploadThenSettle(c, path, found.entry, moveToPath, eMoveToPath, moves);
  }

  if (wait && (!waitOnlyIfNonZero || found.size != 0)) return waitUntilIdle(c, path);
  return CWCStatus::notCached;
}

}  // namespace

CWCStatus baseConnection::check_write_cache(const std::string& path, bool wait, bool deleting,
                                            const std::optional<std::string>& moveToPath,
                                            const std::optional<std::string>& eMoveToPath,
                                            bool waitOnlyIfNonZero) {
  return checkBody(*this, path, wait, deleting, moveToPath, eMoveToPath, waitOnlyIfNonZero, nullptr);
}

CWCStatus baseConnection::checkWriteCacheForMove(const std::string& path, const std::string& moveToPath,
                                                 const std::optional<std::string>& eMoveToPath,
                                                 std::vector<WriteCacheMove>& moves) {
  return checkBody(*this, path, true, false, moveToPath, eMoveToPath, false, &moves);
}

namespace {

// Where `entry` is filed now with an upload still to go, if anywhere; the
// caller holds the cachedFiles lock.
std::optional<std::string> filedPending(baseConnection& c, const std::shared_ptr<cacheObj>& entry) {
  const std::optional<std::string> path = entry->unencryptedPath();
  if (!path) return std::nullopt;
  auto filed = c.cachedFiles.entries.find(*path);
  if (filed == c.cachedFiles.entries.end() || filed->second != entry) return std::nullopt;
  const cacheObjState state = entry->state();
  if (!holdsPendingUpload(state) && state != cacheObjState::uploadInProgress) return std::nullopt;
  return path;
}

// Stores the record of a moved pending file under the name it is filed
// under. The write (a file and a folder flush) runs with no lock held;
// looked at again after it, a file moved again meanwhile is stored again,
// and one removed or uploaded meanwhile loses the record just written.
void storeWhereFiled(baseConnection& c, const std::shared_ptr<cacheObj>& entry) {
  std::optional<std::string> at = synchronizedOn(c.cachedFiles, [&] { return filedPending(c, entry); });
  for (int tries = 0; at && tries < 3; ++tries) {
    (void)entry->storeUpload(c.shared_from_this(), *at);
    const std::optional<std::string> now = synchronizedOn(c.cachedFiles, [&] { return filedPending(c, entry); });
    if (now == at) return;
    if (!now) {
      entry->removeUpload(c.shared_from_this());
      return;
    }
    at = now;
  }
}

}  // namespace

void baseConnection::commitWriteCacheMoves(std::vector<WriteCacheMove>& moves) {
  // The stored record of a moved pending file takes its new name only now
  // (a folder move that ended gave it that name already, before its own
  // record went): a crash before leaves it under the old one, where a move
  // recorded meanwhile takes it along at the next start.
  // The moved files' records are written before the replaced files'
  // records go: a crash in between leaves two records of the new name (the
  // newer one is restored), never the new name with none and the moved
  // file back under its old name.
  std::vector<std::shared_ptr<cacheObj>> pending;
  synchronizedOn(cachedFiles, [&] {
    for (const WriteCacheMove& move : moves) {
      if (move.pending) pending.push_back(move.entry);
    }
  });
  for (const std::shared_ptr<cacheObj>& entry : pending) storeWhereFiled(*this, entry);
  synchronizedOn(cachedFiles, [&] {
    for (const WriteCacheMove& move : moves) {
      if (!move.displaced) continue;
      // The replaced entry is no longer filed, so ending its upload leaves
      // the due time of the moved pending file alone.
      endUploadOf(*this, move.displaced, move.to);
    }
  });
  moves.clear();
}

void baseConnection::undoWriteCacheMoves(std::vector<WriteCacheMove>& moves) {
  synchronizedOn(cachedFiles, [&] {
    auto& map = cachedFiles.entries;
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      const WriteCacheMove& move = *it;
      auto at = map.find(move.to);
      if (at != map.end() && at->second == move.entry) {
        map.erase(at);
        if (move.displaced) map[move.to] = move.displaced;
      }
      if (map.count(move.from) && map[move.from] != move.entry) {
        // A new file took the old name meanwhile: the moved entry stays
        // where it is rather than replace it.
        writeLog("move undone, but " + move.from + " is in use; changes kept for " + move.to);
        if (!map.count(move.to)) map[move.to] = move.entry;
        continue;
      }
      move.entry->setUnencryptedPath(move.from);
      move.entry->setEncryptedPath(move.previousEncryptedPath);
      map[move.from] = move.entry;
      if (move.pending) scheduleUpload(move.to, move.from, uploadDelay);
      if (move.displaced && move.displaced->state() == cacheObjState::writeInProgress) {
        scheduleUpload(move.to, std::nullopt, uploadDelay);
      }
    }
  });
  moves.clear();
}

void baseConnection::dropCachedFileWithUpload(const std::string& path) {
  synchronizedOn(cachedFiles, [&] {
    std::shared_ptr<cacheObj> entry = cachedFiles.get(path);
    updateCachedFileEntry(path, true);
    // The drop ends a pending or failed upload; when the bookkeeping did not
    // do that itself, it is done here (removeUpload is idempotent).
    if (entry && holdsPendingUpload(entry->state())) removeUpload(entry, path);
  });
}

}  // namespace korimo

// The long move and the hand-over of a moved encrypted folder's cipher.
#include "fileops/LongMoveWorker.h"

#include <chrono>

#include "engine/AppDelegateServices.h"
#include "engine/EngineGlobals.h"
#include "engine/PathBadges.h"
#include "engine/baseConnection.h"
#include "foundation/Constants.h"
#include "foundation/FileAttributes.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "platform/keychain/SecretStore.h"

namespace korimo {

namespace {

constexpr const char* moveFunction = "moveItem(atPath:toPath:)";

}  // namespace

// The listing cache is brought up to date before the outcome is published in the cells, so a
// request that wakes on `finished` already finds the destination there.
void longMoveWorker(const std::shared_ptr<baseConnection>& connection, const std::string& rs,
                    const std::string& rd, const std::shared_ptr<LongMoveCells>& cells, FileType srcType,
                    const FileAttributeDict& sourceAttributes) {
  // No lock is held across the remote call. The waiting request can therefore take `mu` at its
  // time limit and mark the move as abandoned while this call is still running.
  auto moved = connection->remoteMoveItem(rs, rd);
  std::shared_ptr<fileAttributes> answered;
  if (moved) {
    answered = moved.value();
    if (answered) {
      connection->invalidateChangedItem(rd, answered);
    } else if (!connection->listedAttributes(rd)) {
      FileAttributeDict made;
      made.type = srcType;
      // A directory gets only its type; the source's size is copied for anything else.
      if (srcType != FileType::directory) made.size = sourceAttributes.size;
      connection->invalidateChangedItem(rd, std::make_shared<abstractFileAttributes>(made));
    }
    debugLog("long move completed.", moveFunction);
  } else {
    debugLog("long move failed with error " + moved.error().localizedDescription(), moveFunction);
  }

  // Copied out under `mu` because it is used after the lock is gone. `finished` is set in the same
  // locked block, so a failure is reported by one side only: the request returns the error if it
  // saw `finished`, otherwise the worker sees `abandoned` here.
  bool abandoned = false;
  {
    std::lock_guard<std::mutex> g(cells->mu);
    if (moved) {
      // May be null although the move succeeded, so success is told by the absence of `moveError`,
      // not by this pointer.
      cells->movedAttributes = answered;
    } else {
      cells->moveError = moved.error();
    }
    cells->finished = true;
    abandoned = cells->abandoned;
  }
  cells->cv.notify_all();

  if (!moved && abandoned) {
    // The request already reported success and entered the destination:
    // both folders are listed afresh from the remote side, and the user
    // learns that the move did not happen.
    connection->folderContentCache.remove(deletingLastPathComponent(rs));
    connection->folderContentCache.remove(deletingLastPathComponent(rd));
    // Sent after both cached listings are gone, so a listing made in response cannot be served
    // from them. For a move of /a/x to /b/x the folders are /a and /b.
    connection->notifyFinderOfChanges({deletingLastPathComponent(rs), deletingLastPathComponent(rd)});
    writeLog("move of " + rs + " to " + rd + " failed: " + moved.error().localizedDescription());
    appDelegate().showNotification("Move failed", lastPathComponent(rs) + " could not be moved to " + rd + ": " +
                                                      moved.error().localizedDescription());
  }
}

Result<std::shared_ptr<fileAttributes>> runLongMove(const std::shared_ptr<baseConnection>& connection,
                                                    const std::string& rs, const std::string& rd,
                                                    FileType srcType, const FileAttributeDict& sourceAttributes) {
  // Shared with the queued worker, which still writes to the cells after a timed-out request has
  // returned.
  auto cells = std::make_shared<LongMoveCells>();
  // Everything is captured by value: the parameters are references and may be gone when the worker
  // runs past the time limit.
  internalMoveQueue()->async(
      [connection, rs, rd, cells, srcType, sourceAttributes] {
        longMoveWorker(connection, rs, rd, cells, srcType, sourceAttributes);
      });
  std::unique_lock<std::mutex> lock(cells->mu);
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(transferWaitTimeout));
  // The worker may finish before the lock above is taken, so the wait rests on `finished` and not
  // on catching the notification.
  if (!Clock::shared().waitFor(cells->cv, lock, limit, [&] { return cells->finished; })) {
    // Still running: reported as done; the worker ends it in the background.
    cells->abandoned = true;
    return std::shared_ptr<fileAttributes>();
  }
  if (cells->moveError) return *cells->moveError;
  return cells->movedAttributes;
}

// Moves one folder's cipher within the map chosen by `dataMap`, then its badge and saved password.
// Without a cipher under exactly `oldPath` nothing changes, neither badge nor password.
void baseConnection::moveEncryptorEntries(bool dataMap, const std::string& oldPath, const std::string& newPath) {
  MapTable<std::shared_ptr<CCrypto>>& map = dataMap ? encryptorPathMap : nencryptorPathMap;
  auto found = map.entries.find(oldPath);
  if (found == map.entries.end() || !found->second) return;
  // Holds the cipher alive across the erase, which drops the map's own reference and invalidates
  // `found`.
  std::shared_ptr<CCrypto> crypto = found->second;
  map.entries.erase(found);
  map.entries[newPath] = crypto;
  PathBadges& server = pathBadges();
  server.delEncryptedPath(mountPath(), oldPath);
  server.addEncryptedPath(mountPath(), newPath);
  moveSavedFolderPassword(oldPath, newPath);
}

// A failure here is only logged; the caller is not told, and the cipher stays under its new path.
void baseConnection::moveSavedFolderPassword(const std::string& oldPath, const std::string& newPath) {
  const std::string service = keychainServiceName();
  if (service.empty()) return;
  auto saved = platform::SecretStore::get(service, oldPath);
  if (!saved) {
    writeLog("the saved password of " + oldPath + " could not be read: " + saved.error().localizedDescription());
    return;
  }
  // The read worked but nothing is saved for this folder, which is no error and is not logged.
  if (!saved.value()) return;
  // The old item goes only once the new one is stored: a failure keeps the
  // password where it was rather than losing it.
  if (auto stored = platform::SecretStore::set(service, newPath, *saved.value()); !stored.ok()) {
    writeLog("the saved password of " + oldPath + " could not follow it to " + newPath + ": " +
             stored.error().localizedDescription());
    return;
  }
  (void)platform::SecretStore::remove(service, oldPath);
}

}  // namespace korimo

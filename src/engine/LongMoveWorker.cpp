// The long move and the hand-over of a moved encrypted folder's cipher.
#include "engine/LongMoveWorker.h"

#include <array>
#include <chrono>

#include "engine/AppDelegateServices.h"
#include "engine/EngineGlobals.h"
#include "engine/PathBadges.h"
#include "engine/baseConnection.h"
#include "engine/ItemChecks.h"
#include "foundation/Constants.h"
#include "foundation/FileAttributes.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "foundation/RankedMutex.h"
#include "platform/keychain/SecretStore.h"

namespace korimo {

namespace {

constexpr const char* moveFunction = "moveItem(atPath:toPath:)";

// Pauses before the background attempts of a move that failed after its
// request stopped waiting.
constexpr std::array<int, 5> retryPauses{5, 30, 60, 120, 300};

// The move is done: the destination is listed with what the remote side
// answered (or the source's type and size), listings made while it ran,
// which may name objects at their old keys, are dropped, and the record
// goes.
void finishMove(const std::shared_ptr<baseConnection>& connection, const RecordedMove& move,
                const std::shared_ptr<fileAttributes>& answered, FileType srcType,
                std::optional<std::uint64_t> size) {
  std::shared_ptr<fileAttributes> entered = answered ? answered : connection->listedAttributes(move.rd);
  if (!entered) {
    FileAttributeDict made;
    made.type = srcType;
    if (srcType != FileType::directory) made.size = size;
    entered = std::make_shared<abstractFileAttributes>(made);
  }
  // Listings made while it ran may name objects at their old keys: they go
  // before the move stops being shown and holding uploads back, and again
  // after, for one made in between.
  if (move.folder) connection->invalidateRemovedItem(move.rd);
  MoveJournal::shared().end(move.id);
  if (move.folder) connection->invalidateRemovedItem(move.rd);
  connection->invalidateChangedItem(move.rd, entered);
  if (move.folder) connection->notifyFinderOfChanges({deletingLastPathComponent(move.rd), move.rd});
}

bool flagSet(const Error& error, const char* key) {
  auto found = error.userInfo.find(key);
  return found != error.userInfo.end() && found->second == "1";
}

// The move as the journal has it now (the backend may have turned it round).
RecordedMove currentForm(const baseConnection& connection, const RecordedMove& move) {
  for (const RecordedMove& listed : MoveJournal::shared().movesOf(connection)) {
    if (listed.id == move.id) return listed;
  }
  return move;
}

}  // namespace

void longMoveWorker(const std::shared_ptr<baseConnection>& connection, const RecordedMove& move,
                    const std::shared_ptr<LongMoveCells>& cells, FileType srcType,
                    const FileAttributeDict& sourceAttributes) {
  auto moved = connection->remoteMoveAsPlanned(move);
  const bool nothingMoved = !moved && flagSet(moved.error(), "KorimoMoveNothingMoved");
  const bool goingBack = !moved && flagSet(moved.error(), "KorimoMoveGoingBack");
  // Done before the request hears of it, so that its next request finds
  // the move ended.
  if (moved) {
    debugLog("long move completed.", moveFunction);
    finishMove(connection, move, moved.value(), srcType, sourceAttributes.size);
  } else {
    debugLog("long move failed with error " + moved.error().localizedDescription(), moveFunction);
  }
  // A request still waiting hears of a failure that moved nothing; one that
  // was answered success already must see the move happen.
  bool answerFailure = false;
  if (nothingMoved) {
    std::lock_guard g(cells->mu);
    answerFailure = !cells->abandoned;
    // From here on the request waits for the answer, however long.
    cells->deciding = answerFailure;
  }
  if (answerFailure) {
    // Every object is where it was: the record goes, and the source shows
    // where it is (the backend has dropped what its listings showed moved).
    MoveJournal::shared().end(move.id);
    if (!connection->listedAttributes(move.rs)) {
      FileAttributeDict made;
      made.type = srcType;
      if (srcType != FileType::directory) made.size = sourceAttributes.size;
      connection->invalidateChangedItem(move.rs, std::make_shared<abstractFileAttributes>(made));
    }
  }
  {
    std::lock_guard g(cells->mu);
    if (moved) {
      cells->movedAttributes = moved.value();
    } else if (answerFailure || goingBack) {
      // The request answers the error; a move back goes on.
      cells->moveError = moved.error();
    }
    // Any other failure: the move is carried on, and the request answers
    // success.
    cells->finished = true;
  }
  cells->cv.notify_all();
  if (moved || answerFailure) return;
  writeLog("move of " + move.rs + " to " + move.rd + " failed (" + moved.error().localizedDescription() +
           "); it is " + (goingBack ? "moved back" : "tried again"));
  carryOnRecordedMove(connection, currentForm(*connection, move), 1);
}

void carryOnRecordedMove(const std::shared_ptr<baseConnection>& connection, const RecordedMove& move,
                         std::size_t attempt) {
  if (attempt > retryPauses.size()) {
    writeLog("move of " + move.rs + " to " + move.rd + " not finished; it is carried on at the next start");
    appDelegate().showNotification("Move not finished", lastPathComponent(move.src) + " is not fully moved to " +
                                                            move.dst + " yet; this is tried again at the next start.");
    return;
  }
  const std::chrono::seconds pause(attempt == 0 ? 0 : retryPauses[attempt - 1]);
  internalMoveQueue()->asyncAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(pause), [connection, move,
                                                                                                attempt] {
    auto moved = connection->remoteMoveAsPlanned(move);
    // What is no longer there has nothing left to move.
    if (moved || isNotFound(moved.error())) {
      writeLog("move of " + move.rs + " to " + move.rd + " finished");
      finishMove(connection, move, moved ? moved.value() : nullptr,
                 move.folder ? FileType::directory : FileType::regular, std::nullopt);
      return;
    }
    writeLog("move of " + move.rs + " to " + move.rd + " failed again: " + moved.error().localizedDescription());
    carryOnRecordedMove(connection, move, attempt + 1);
  });
}

Result<std::shared_ptr<fileAttributes>> runLongMove(const std::shared_ptr<baseConnection>& connection,
                                                    const RecordedMove& move, FileType srcType,
                                                    const FileAttributeDict& sourceAttributes) {
  auto cells = std::make_shared<LongMoveCells>();
  internalMoveQueue()->async([connection, move, cells, srcType, sourceAttributes] {
    longMoveWorker(connection, move, cells, srcType, sourceAttributes);
  });
  std::optional<Error> failed;
  std::shared_ptr<fileAttributes> answered;
  {
    std::unique_lock lock(cells->mu);
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(transferWaitTimeout));
    if (!Clock::shared().waitFor(cells->cv, lock, limit, [&] { return cells->finished; })) {
      if (!cells->deciding) {
        // Still running: reported as done; the worker carries it on.
        cells->abandoned = true;
        return std::shared_ptr<fileAttributes>();
      }
      // The worker is ending the record of a move that failed: a moment.
      if (!Clock::shared().waitFor(cells->cv, lock, limit, [&] { return cells->finished; })) {
        return inputOutputError("The move of " + move.rs + " failed, and its record was not ended in time");
      }
    }
    failed = cells->moveError;
    answered = cells->movedAttributes;
  }
  if (failed) return *failed;
  return answered;
}

Status checkMovedFolderFits(const std::shared_ptr<baseConnection>& connection, const std::string& rs,
                            const std::string& rd) {
  struct Cells {
    RankedMutex mu{lockRank::leaf, "the moved-folder key check Cells::mu"};
    std::condition_variable_any cv;
    bool done = false;  // guarded by mu, with `answer`
    Status answer;
  };
  auto cells = std::make_shared<Cells>();
  internalMoveQueue()->async([connection, rs, rd, cells] {
    Status answer = connection->storageHoldsMovedFolder(rs, rd);
    std::lock_guard lock(cells->mu);
    cells->answer = std::move(answer);
    cells->done = true;
    cells->cv.notify_all();
  });
  std::unique_lock lock(cells->mu);
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(transferWaitTimeout));
  if (!Clock::shared().waitFor(cells->cv, lock, limit, [&] { return cells->done; })) {
    writeLog("Not moving " + rs + ": checking the lengths of the keys below it took too long");
    return posixError(EBUSY);
  }
  return cells->answer;
}

bool baseConnection::moveEncryptorEntries(bool dataMap, const std::string& oldPath, const std::string& newPath) {
  MapTable<std::shared_ptr<CCrypto>>& map = dataMap ? encryptorPathMap : nencryptorPathMap;
  auto found = map.entries.find(oldPath);
  if (found == map.entries.end() || !found->second) return false;
  std::shared_ptr<CCrypto> crypto = found->second;
  map.entries.erase(found);
  map.entries[newPath] = crypto;
  PathBadges& server = pathBadges();
  server.delEncryptedPath(mountPath(), oldPath);
  server.addEncryptedPath(mountPath(), newPath);
  return true;
}

void baseConnection::moveSavedFolderPassword(const std::string& oldPath, const std::string& newPath) {
  const std::string service = keychainServiceName();
  if (service.empty()) return;
  auto saved = platform::SecretStore::get(service, oldPath);
  if (!saved) {
    writeLog("the saved password of " + oldPath + " could not be read: " + saved.error().localizedDescription());
    return;
  }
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

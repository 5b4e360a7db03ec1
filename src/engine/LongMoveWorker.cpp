// The long move and the hand-over of a moved encrypted folder's cipher.
#include "engine/LongMoveWorker.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>

#include "engine/AppDelegateServices.h"
#include "engine/EngineGlobals.h"
#include "engine/PathBadges.h"
#include "engine/baseConnection.h"
#include "engine/ItemChecks.h"
#include "engine/WriteCacheMove.h"
#include "foundation/Constants.h"
#include "foundation/FileAttributes.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "foundation/RankedMutex.h"
#include "platform/keychain/SecretStore.h"

namespace korimo {

namespace {

constexpr const char* moveFunction = "moveItem(atPath:toPath:)";

// Pauses before the background attempts of a move; the last one repeats.
constexpr std::array<int, 5> retryPauses{5, 30, 60, 120, 300};

bool flagged(const Error& error, const char* key) {
  auto found = error.userInfo.find(key);
  return found != error.userInfo.end() && found->second == "1";
}

// Drops the cached listings at and below `path`, keeping its own entry in
// its parent's listing.
void dropListingsBelow(baseConnection& connection, const std::string& path) {
  synchronizedOn(connection.folderContentCache, [&] {
    auto& listings = connection.folderContentCache.entries;
    for (auto it = listings.begin(); it != listings.end();) {
      if (isAtOrInside(it->first, path)) {
        it = listings.erase(it);
      } else {
        ++it;
      }
    }
  });
}

// The folders made at the old name while the move ran are made on the
// storage now that nothing of the move is left there: parents first.
Status makeFoldersMadeMeanwhile(baseConnection& connection, const RecordedMove& move) {
  std::vector<std::string> made = move.made;
  std::sort(made.begin(), made.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  for (const std::string& folder : made) {
    auto real = connection.realPathForLocalPath(folder, true, true);
    if (!real) return real.error();
    if (Status created = connection.remoteCreateFolderMarker(real.value()); !created) return created;
  }
  return {};
}

// The move is done: folders made at the old name meanwhile are made, the
// destination is listed with what the remote side answered (or the source's
// type and size), listings made while it ran, which may name objects at
// their old keys, are dropped, and the record goes.
Status finishMove(const std::shared_ptr<baseConnection>& connection, const RecordedMove& move,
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
  // after, for one made in between. The old name's own listings showed only
  // what was made there meanwhile. A folder made at the old name while this
  // runs is made too before the move ends.
  std::vector<std::string> made;
  for (;;) {
    std::optional<RecordedMove> now = MoveJournal::shared().current(move.id);
    made = now ? now->made : move.made;
    RecordedMove madeNow = move;
    madeNow.made = made;
    if (Status created = makeFoldersMadeMeanwhile(*connection, madeNow); !created) return created;
    if (move.folder) connection->invalidateRemovedItem(move.rd);
    dropListingsBelow(*connection, move.rs);
    if (MoveJournal::shared().endIfMade(move.id, made.size())) break;
  }
  if (move.folder) connection->invalidateRemovedItem(move.rd);
  dropListingsBelow(*connection, move.rs);
  connection->invalidateChangedItem(move.rd, entered);
  for (const std::string& folder : made) {
    if (auto real = connection->realPathForLocalPath(folder, true, true)) {
      FileAttributeDict attributes;
      attributes.type = FileType::directory;
      connection->invalidateChangedItem(real.value(), std::make_shared<abstractFileAttributes>(attributes));
    }
  }
  connection->notifyFinderOfChanges({deletingLastPathComponent(move.rd), move.rd, move.rs});
  return {};
}

// The volume showed the item under `shown` (a request answered success)
// while it is, or goes back, under `kept`: its cache entries follow, and
// both names are listed afresh.
void showAtName(const std::shared_ptr<baseConnection>& connection, const std::string& shown, const std::string& kept,
                const std::string& rShown, const std::string& rKept) {
  std::vector<WriteCacheMove> moves;
  if (connection->checkWriteCacheForMove(shown, kept, std::nullopt, moves) != CWCStatus::transferring) {
    connection->commitWriteCacheMoves(moves);
  } else {
    connection->undoWriteCacheMoves(moves);
  }
  connection->invalidateRemovedItem(rShown);
  connection->invalidateRemovedItem(rKept);
  connection->notifyFinderOfChanges({deletingLastPathComponent(rShown), deletingLastPathComponent(rKept)});
}

// The moves waiting for their next attempt: each is started by its timer or
// by a wake, whichever comes first.
struct WaitingAttempt {
  std::shared_ptr<baseConnection> connection;
  std::string id;
  std::size_t attempt = 0;
  std::atomic<bool> started{false};
};

struct WaitingMoves {
  RankedMutex mu{lockRank::leaf, "WaitingMoves::mu"};
  std::vector<std::shared_ptr<WaitingAttempt>> waiting;  // guarded by mu
};

WaitingMoves& waitingMoves() {
  static WaitingMoves* moves = new WaitingMoves();  // lives until the process ends
  return *moves;
}

void attemptRecordedMove(const std::shared_ptr<baseConnection>& connection, const std::string& id,
                         std::size_t attempt);

// Takes `waiting` off the list and runs its attempt, unless it ran already.
void startWaiting(const std::shared_ptr<WaitingAttempt>& waiting) {
  if (waiting->started.exchange(true)) return;
  {
    WaitingMoves& moves = waitingMoves();
    std::lock_guard g(moves.mu);
    std::erase(moves.waiting, waiting);
  }
  attemptRecordedMove(waiting->connection, waiting->id, waiting->attempt);
}

void scheduleAttempt(const std::shared_ptr<baseConnection>& connection, const std::string& id, std::size_t attempt) {
  auto waiting = std::make_shared<WaitingAttempt>();
  waiting->connection = connection;
  waiting->id = id;
  waiting->attempt = attempt;
  if (attempt == 0) {
    internalMoveQueue()->async([waiting] { startWaiting(waiting); });
    return;
  }
  {
    WaitingMoves& moves = waitingMoves();
    std::lock_guard g(moves.mu);
    moves.waiting.push_back(waiting);
  }
  const std::size_t index = std::min(attempt, retryPauses.size()) - 1;
  const std::chrono::seconds pause(retryPauses[index]);
  internalMoveQueue()->asyncAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(pause),
                                  [waiting] { startWaiting(waiting); });
}

// One background attempt of the listed move `id` (as it stands now: its
// plan may have changed since).
void attemptRecordedMove(const std::shared_ptr<baseConnection>& connection, const std::string& id,
                         std::size_t attempt) {
  std::optional<RecordedMove> move = MoveJournal::shared().current(id);
  if (!move) return;  // ended meanwhile (its connection was removed)
  auto moved = connection->remoteMoveAsPlanned(*move, nullptr);
  switch (moveOutcome(moved, true, move->back)) {
    case MoveOutcome::done: {
      // The plan may have changed during the attempt (a move turned back).
      std::optional<RecordedMove> now = MoveJournal::shared().current(id);
      if (!now) return;
      if (Status finished = finishMove(connection, *now, moved ? moved.value() : nullptr,
                                       now->folder ? FileType::directory : FileType::regular, std::nullopt);
          !finished) {
        writeLog("move of " + now->rs + " to " + now->rd + " moved every object, but a folder made meanwhile at " +
                 now->src + " could not be made: " + finished.error().localizedDescription());
        break;
      }
      writeLog("move of " + now->rs + " to " + now->rd + " finished");
      return;
    }
    case MoveOutcome::nothingMoved:
      // Its request answered success (in this run or an earlier one): the
      // move must still happen.
      writeLog("move of " + move->rs + " to " + move->rd + " moved nothing this time: " +
               moved.error().localizedDescription());
      break;
    case MoveOutcome::goingBack:
      if (!move->back) {
        if (auto turned = MoveJournal::shared().turnBack(id)) {
          showAtName(connection, move->dst, move->src, move->rd, move->rs);
        }
      }
      writeLog("move of " + move->rs + " to " + move->rd + " is moving back: " + moved.error().localizedDescription());
      break;
    case MoveOutcome::unfinished:
      writeLog("move of " + move->rs + " to " + move->rd + " failed again: " + moved.error().localizedDescription());
      break;
  }
  if (attempt + 1 == retryPauses.size()) {
    appDelegate().showNotification("Move not finished", lastPathComponent(move->src) + " is not fully moved to " +
                                                            move->dst + " yet; this is tried again.");
  }
  scheduleAttempt(connection, id, attempt + 1);
}

// `job` run on the move queue and waited for at most transferWaitTimeout of
// the process clock: nothing when it is not done by then (it ends on its
// own and its answer is dropped).
template <class Answer>
std::optional<Answer> answeredInTime(std::function<Answer()> job) {
  struct Cells {
    RankedMutex mu{lockRank::leaf, "a move's look-up Cells::mu"};
    std::condition_variable_any cv;
    std::optional<Answer> answer;  // guarded by mu
  };
  auto cells = std::make_shared<Cells>();
  internalMoveQueue()->async([cells, job = std::move(job)] {
    Answer answer = job();
    {
      std::lock_guard lock(cells->mu);
      cells->answer = std::move(answer);
    }
    cells->cv.notify_all();
  });
  std::unique_lock lock(cells->mu);
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(transferWaitTimeout));
  if (!Clock::shared().waitFor(cells->cv, lock, limit, [&] { return cells->answer.has_value(); })) return std::nullopt;
  return std::move(cells->answer);
}

}  // namespace

MoveOutcome moveOutcome(const Result<std::shared_ptr<fileAttributes>>& moved, bool afterAnAttempt, bool back) {
  if (moved) return MoveOutcome::done;
  const Error& error = moved.error();
  // What is no longer there has nothing left to move.
  if (afterAnAttempt && isNotFound(error)) return MoveOutcome::done;
  // Every object is where it was before the move: a move back is done.
  if (flagged(error, moveNothingMovedKey)) return back ? MoveOutcome::done : MoveOutcome::nothingMoved;
  if (flagged(error, moveGoingBackKey)) return MoveOutcome::goingBack;
  // A first attempt that finds nothing to move moved nothing.
  if (isNotFound(error)) return MoveOutcome::nothingMoved;
  return MoveOutcome::unfinished;
}

void wakeWaitingMoves() {
  std::vector<std::shared_ptr<WaitingAttempt>> waiting;
  {
    WaitingMoves& moves = waitingMoves();
    std::lock_guard g(moves.mu);
    waiting = moves.waiting;
  }
  for (const auto& attempt : waiting) internalMoveQueue()->async([attempt] { startWaiting(attempt); });
}

void longMoveWorker(const std::shared_ptr<baseConnection>& connection, const RecordedMove& move,
                    const std::shared_ptr<MoveRequestWait>& request, FileType srcType,
                    const FileAttributeDict& sourceAttributes) {
  auto moved = connection->remoteMoveAsPlanned(move, request.get());
  const MoveOutcome outcome = moveOutcome(moved, false, move.back);
  // Settled before the request hears of it, so that its next request finds
  // the move ended (or turned).
  bool finished = false;
  switch (outcome) {
    case MoveOutcome::done:
      debugLog("long move completed.", moveFunction);
      if (Status ended = finishMove(connection, move, moved.value(), srcType, sourceAttributes.size); !ended) {
        writeLog("move of " + move.rs + " to " + move.rd + " moved every object, but a folder made meanwhile at " +
                 move.src + " could not be made: " + ended.error().localizedDescription());
      } else {
        finished = true;
      }
      break;
    case MoveOutcome::nothingMoved:
    case MoveOutcome::goingBack:
    case MoveOutcome::unfinished:
      debugLog("long move failed with error " + moved.error().localizedDescription(), moveFunction);
      break;
  }
  // Whether the request still waits decides what a failure does; once it
  // took the answer, the request waits for the steps below.
  const bool failed = outcome == MoveOutcome::nothingMoved || outcome == MoveOutcome::goingBack;
  // Anything else is answered as done: the move goes on in the background.
  Result<std::shared_ptr<fileAttributes>> answer = std::shared_ptr<fileAttributes>();
  if (outcome == MoveOutcome::done) answer = moved.value();
  if (failed) answer = moved.error();
  const bool abandoned = !request->takeAnswer(answer);
  const bool answersError = !abandoned && failed;
  if (answersError && outcome == MoveOutcome::nothingMoved) MoveJournal::shared().end(move.id);
  if (outcome == MoveOutcome::goingBack) (void)MoveJournal::shared().turnBack(move.id);
  request->finish();
  if (finished) return;
  if (abandoned && outcome == MoveOutcome::goingBack) {
    // The request already showed the item under its new name.
    showAtName(connection, move.dst, move.src, move.rd, move.rs);
  }
  if (answersError && outcome == MoveOutcome::nothingMoved) return;
  // Something may have moved, or a request answered success: the move (or
  // the move back) must still end.
  writeLog("move of " + move.rs + " to " + move.rd + " not finished (" +
           (moved ? std::string("a folder made meanwhile is not made yet") : moved.error().localizedDescription()) +
           "); it is carried on");
  scheduleAttempt(connection, move.id, 1);
}

void carryOnRecordedMove(const std::shared_ptr<baseConnection>& connection, const RecordedMove& move,
                         std::size_t attempt) {
  scheduleAttempt(connection, move.id, attempt);
}

Result<std::shared_ptr<fileAttributes>> runLongMove(const std::shared_ptr<baseConnection>& connection,
                                                    const RecordedMove& move, FileType srcType,
                                                    const FileAttributeDict& sourceAttributes) {
  auto request = std::make_shared<MoveRequestWait>();
  internalMoveQueue()->async([connection, move, request, srcType, sourceAttributes] {
    longMoveWorker(connection, move, request, srcType, sourceAttributes);
  });
  return request->waitForAnswer();
}

Result<std::optional<MovePlan>> planMoveWithin(const std::shared_ptr<baseConnection>& connection, const std::string& rs,
                                      const std::string& rd) {
  auto plan = answeredInTime<Result<std::optional<MovePlan>>>([connection, rs, rd] { return connection->remoteMovePlan(rs, rd); });
  if (!plan) {
    writeLog("Not moving " + rs + ": planning the move took too long");
    return posixError(EBUSY);
  }
  return std::move(*plan);
}

Status checkMovedFolderFits(const std::shared_ptr<baseConnection>& connection, const std::string& rs,
                            const std::string& rd) {
  auto fits = answeredInTime<Status>([connection, rs, rd] { return connection->storageHoldsMovedFolder(rs, rd); });
  if (!fits) {
    writeLog("Not moving " + rs + ": checking the lengths of the keys below it took too long");
    return posixError(EBUSY);
  }
  return std::move(*fits);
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

#include "engine/moves/RunningMove.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <vector>

#include "engine/AppDelegateServices.h"
#include "engine/cache/cacheObj.h"
#include "engine/EngineGlobals.h"
#include "engine/listings/ItemChecks.h"
#include "engine/moves/MoveRequestWait.h"
#include "engine/baseConnection.h"
#include "foundation/Clock.h"
#include "foundation/Constants.h"
#include "foundation/FileAttributes.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "foundation/RankedMutex.h"
#include "platform/memory/FreeMemory.h"

namespace korimo {

namespace {

constexpr const char* moveFunction = "moveItem(atPath:toPath:)";

// Pauses before the background attempts of a move; the last one repeats.
constexpr std::array<int, 5> retryPauses{5, 30, 60, 120, 300};
// A waiting move is tried at once when its connection's service answers
// another request, once it has waited this share of its pause: a key the
// service keeps failing while it answers the rest is then tried ten times
// as often as its pauses say, no more.
constexpr int answerWakeShare = 10;
// The first attempt of a move turned round ends its move back by then,
// before the request it claimed stops waiting for its answer.
constexpr std::chrono::seconds moveBackMargin{3};
// A plan of at least this many objects leaves much memory freed once an
// attempt's copies of it go (each object takes about a hundred bytes): it
// is given back to the system.
constexpr std::size_t manyPlannedObjects = 10000;

bool hasManyObjects(const RecordedMove& move) {
  return move.plan && move.plan->objects.size() >= manyPlannedObjects;
}

// What an attempt's result does to its move: `afterAnAttempt`: an earlier
// attempt may have moved objects (an item not found then counts as moved);
// on the first one, it counts as never there. `back`: the move is a move
// back, done once every object is where it was before the move. A file
// left at the old name is settled as nothing moved.
MoveAttemptOutcome settledOutcome(const MoveAttemptResult& moved, bool afterAnAttempt, bool back) {
  switch (moved.outcome) {
    case MoveAttemptOutcome::done:
      return MoveAttemptOutcome::done;
    case MoveAttemptOutcome::nothingMoved:
    case MoveAttemptOutcome::leftAtOldName:
      if (afterAnAttempt && isNotFound(moved.error)) return MoveAttemptOutcome::done;
      // Every object is where it was before the move: a move back is done.
      return back ? MoveAttemptOutcome::done : MoveAttemptOutcome::nothingMoved;
    case MoveAttemptOutcome::turningRound:
    case MoveAttemptOutcome::goingBack:
      if (afterAnAttempt && isNotFound(moved.error)) return MoveAttemptOutcome::done;
      return MoveAttemptOutcome::goingBack;
    case MoveAttemptOutcome::unfinished:
      break;
  }
  // What is no longer there has nothing left to move; a first attempt that
  // finds nothing to move moved nothing.
  if (isNotFound(moved.error)) return afterAnAttempt ? MoveAttemptOutcome::done : MoveAttemptOutcome::nothingMoved;
  return MoveAttemptOutcome::unfinished;
}

// The record of a move turned back: the names swapped, so that they still
// name the name left and the name kept. What was made at the name now kept
// is no longer in the way; the pending uploads the move took along go back
// with it.
void turnedBack(RecordedMove& move) {
  if (move.back) return;
  std::swap(move.src, move.dst);
  std::swap(move.rs, move.rd);
  move.made.clear();
  move.back = true;
}

// The volume follows what an attempt of `move` found: its listings show the
// items where they are, and the user is told once what did not move.
void showAttempt(baseConnection& connection, const RecordedMove& move, const MoveAttemptResult& moved) {
  const MoveShown& shown = moved.shown;
  if (shown.atOldName) connection.invalidateRemovedItem(move.rd);
  if (shown.atOldName || shown.partlyAtOldName) {
    connection.invalidateRemovedItem(move.rs);
    if (shown.oldName) connection.invalidateChangedItem(move.rs, shown.oldName);
  }
  if (shown.keptCopy) connection.invalidateChangedItem(move.rd, shown.keptCopy);
  for (const MoveNotice& notice : moved.notices) appDelegate().showNotification(notice.title, notice.detail);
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
Status makeFolders(baseConnection& connection, std::vector<std::string> made) {
  std::sort(made.begin(), made.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  for (const std::string& folder : made) {
    auto real = connection.realPathForLocalPath(folder, true, true);
    if (!real) return real.error();
    if (Status created = connection.remoteCreateFolderMarker(real.value()); !created) return created;
  }
  return {};
}

// The moves waiting for their next attempt: each is started by its timer or
// by a wake, whichever comes first.
struct WaitingAttempt {
  const baseConnection* owner = nullptr;  // the connection whose move it is
  Time wakeableFrom{};                    // an answer to the owner wakes it from then on
  std::function<void()> run;
  std::atomic<bool> started{false};
};

struct WaitingMoves {
  RankedMutex mu{lockRank::leaf, "WaitingMoves::mu"};
  std::vector<std::shared_ptr<WaitingAttempt>> waiting;  // guarded by mu
  std::atomic<std::size_t> count{0};                     // waiting.size(), read without mu
};

WaitingMoves& waitingMoves() {
  static WaitingMoves* moves = new WaitingMoves();  // lives until the process ends
  return *moves;
}

// Takes `waiting` off the list and runs its attempt, unless it ran already.
void startWaiting(const std::shared_ptr<WaitingAttempt>& waiting) {
  if (waiting->started.exchange(true)) return;
  {
    WaitingMoves& moves = waitingMoves();
    std::lock_guard g(moves.mu);
    std::erase(moves.waiting, waiting);
    moves.count = moves.waiting.size();
  }
  waiting->run();
}

}  // namespace

RunningMove::RunningMove(std::shared_ptr<baseConnection> connection, RecordedMove move,
                         std::shared_ptr<MoveRequestWait> request, bool first)
    : connection_(std::move(connection)), move_(std::move(move)), request_(std::move(request)), first_(first) {
  unlisted_ = move_.plan && move_.plan->versioned && !move_.plan->listed;
}

RunningMove RunningMove::unrecorded(RecordedMove move) {
  move.id.clear();
  return RunningMove(nullptr, std::move(move), nullptr, true);
}

Result<std::shared_ptr<fileAttributes>> RunningMove::runUnrecorded(baseConnection& connection, RecordedMove move) {
  RunningMove step = unrecorded(std::move(move));
  const MoveAttemptResult moved = connection.remoteMoveAsPlanned(step);
  showAttempt(connection, step.record(), moved);
  return moved.answer();
}

Result<std::shared_ptr<fileAttributes>> RunningMove::begin(
    const std::shared_ptr<baseConnection>& connection, RecordedMove move, FileType srcType,
    const FileAttributeDict& sourceAttributes,
    const std::function<void(const std::shared_ptr<fileAttributes>&)>& follow) {
  move.owner = connection.get();
  auto begun = MoveJournal::shared().add(std::move(move));
  if (!begun) return begun.error();
  // A folder still to be listed is answered once its record is written, at
  // the latest: the kernel holds both names' folders while it waits.
  const bool unlisted = begun->plan && !begun->plan->listed;
  auto request = std::make_shared<MoveRequestWait>(unlisted ? folderRenameAnswerWait : transferWaitTimeout);
  internalMoveQueue()->async([connection, move = std::move(begun).value(), request, srcType,
                              size = sourceAttributes.size]() mutable {
    RunningMove running(connection, std::move(move), request, true);
    running.settleFirst(srcType, size);
    if (hasManyObjects(running.record())) platform::giveBackFreeMemory();
  });
  auto answer = request->waitForAnswer();
  if (answer && follow) follow(answer.value());
  request->followed();
  return answer;
}

Result<std::shared_ptr<fileAttributes>> RunningMove::runStep(const std::shared_ptr<baseConnection>& connection,
                                                             RecordedMove move) {
  move.owner = connection.get();
  auto begun = MoveJournal::shared().add(std::move(move));
  if (!begun) return begun.error();
  RunningMove step(connection, std::move(begun).value(), nullptr, true);
  const RecordedMove& listed = step.record();
  const MoveAttemptResult moved = connection->remoteMoveAsPlanned(step);
  showAttempt(*connection, listed, moved);
  switch (settledOutcome(moved, false, listed.back)) {
    case MoveAttemptOutcome::done: {
      const FileType type = listed.folder ? FileType::directory : FileType::regular;
      if (Status ended = step.finish(moved, type, std::nullopt); !ended) {
        writeLog("move of " + listed.rs + " to " + listed.rd + " moved every object, but could not be ended yet: " +
                 ended.error().localizedDescription());
        break;
      }
      return moved.attributes;
    }
    case MoveAttemptOutcome::nothingMoved:
    case MoveAttemptOutcome::leftAtOldName:
      MoveJournal::shared().remove(listed.id);
      return moved.error;
    case MoveAttemptOutcome::turningRound:
    case MoveAttemptOutcome::goingBack:
    case MoveAttemptOutcome::unfinished:
      writeLog("move of " + listed.rs + " to " + listed.rd + " failed: " + moved.error.localizedDescription());
      break;
  }
  writeLog("move of " + listed.rs + " to " + listed.rd + " not finished; it is carried on");
  carryOn(connection, listed.id, 1);
  return posixError(EINPROGRESS);
}

void RunningMove::resume(const std::shared_ptr<baseConnection>& connection) {
  for (const RecordedMove& move : MoveJournal::shared().adopt(*connection)) {
    writeLog("the move of " + move.rs + " to " + move.rd + " was not finished; it is carried on");
    carryOn(connection, move.id, 0);
  }
}

Result<bool> RunningMove::noteFolderMadeAtOldName(const baseConnection& connection, const std::string& path) {
  std::optional<RecordedMove> move = connection.runningMoveLeaving(path);
  if (!move) return false;
  auto noted = MoveJournal::shared().update(move->id, [&](RecordedMove& listed) {
    if (std::find(listed.made.begin(), listed.made.end(), path) == listed.made.end()) listed.made.push_back(path);
    return true;
  });
  if (noted) return true;
  // Ended meanwhile: nothing of it is left at the name.
  if (!MoveJournal::shared().current(move->id)) return false;
  return noted.error();
}

void RunningMove::forget(const std::string& className, const nlohmann::json& options) {
  for (const std::string& id : MoveJournal::shared().idsOf(className, options)) {
    writeLog("the record of a move of a removed connection goes: " + id);
    MoveJournal::shared().remove(id);
  }
}

void RunningMove::wakeWaiting() {
  std::vector<std::shared_ptr<WaitingAttempt>> waiting;
  {
    WaitingMoves& moves = waitingMoves();
    std::lock_guard g(moves.mu);
    waiting = moves.waiting;
  }
  for (const auto& next : waiting) internalMoveQueue()->async([next] { startWaiting(next); });
}

void RunningMove::serviceAnswered(const baseConnection& connection) {
  WaitingMoves& moves = waitingMoves();
  if (moves.count == 0) return;
  const Time now = Clock::shared().now();
  std::vector<std::shared_ptr<WaitingAttempt>> due;
  {
    std::lock_guard g(moves.mu);
    for (const auto& waiting : moves.waiting) {
      if (waiting->owner == &connection && now >= waiting->wakeableFrom) due.push_back(waiting);
    }
  }
  for (const auto& next : due) internalMoveQueue()->async([next] { startWaiting(next); });
}

Result<RecordedMove> RunningMove::turnRound(MovePlan back, const Error& refusal, bool stuck) {
  if (move_.id.empty()) return inputOutputError("A move that is no record's is not turned round");
  // One that answered success already is turned round only by the attempt
  // that listed its plan, when it cannot go on (the user is told); any
  // other goes on.
  const bool claimed = request_ && request_->claim(refusal);
  if (!claimed && !(unlisted_ && stuck)) {
    writeLog("move of " + move_.rs + " to " + move_.rd + " refused (" + refusal.localizedDescription() +
             ") after its request was answered; it is carried on");
    return inputOutputError("The request of the move was answered");
  }
  // The listed move turns with its record (its names and the uploads it
  // took along), in one write.
  auto turned = MoveJournal::shared().update(move_.id, [&](RecordedMove& listed) {
    listed.plan = back;
    turnedBack(listed);
    return true;
  });
  if (!turned) {
    // Without its record a move back could be lost half-way: the move goes
    // on forwards instead.
    writeLog("the move of " + move_.rs + " to " + move_.rd + " cannot be turned round (" +
             turned.error().localizedDescription() + "); it is carried on");
    return turned.error();
  }
  if (!claimed) {
    turnedUnclaimed_ = true;
    appDelegate().showNotification("Moved back", lastPathComponent(move_.src) + " could not be moved to " + move_.dst +
                                                     ": " + refusal.localizedDescription() + ". It is moved back to " +
                                                     move_.src + ".");
  }
  return *turned.value();
}

Status RunningMove::planListed(MovePlan listed) {
  if (!move_.id.empty()) {
    auto saved = MoveJournal::shared().update(move_.id, [&](RecordedMove& record) {
      // Only the record's own plan, still unlisted, is replaced.
      if (record.back || !record.plan || record.plan->listed) return false;
      record.plan = listed;
      return true;
    });
    if (!saved) return saved.error();
    if (!saved.value()) return inputOutputError("The plan of the move of " + move_.rs + " changed meanwhile");
  }
  move_.plan = std::move(listed);
  first_ = true;
  return {};
}

Status RunningMove::endUnmoved(const MoveAttemptResult& moved) {
  const RecordedMove asBegun = move_;
  bool turnedNow = false;
  auto turned = MoveJournal::shared().update(move_.id, [&](RecordedMove& listed) {
    if (listed.back) return false;
    // A move back with nothing left to move: its end takes back what the
    // move took along, as any move back's does.
    if (listed.plan) {
      MovePlan back;
      back.bucket = listed.plan->bucket;
      back.sourceKey = listed.plan->destinationKey;
      back.destinationKey = listed.plan->sourceKey;
      back.folder = listed.plan->folder;
      back.size = listed.plan->size;
      back.versioned = true;
      back.back = true;
      back.looksFirst = true;
      listed.plan = std::move(back);
    }
    turnedBack(listed);
    turnedNow = true;
    return true;
  });
  if (!turned) return turned.error();
  std::optional<RecordedMove> now = MoveJournal::shared().current(move_.id);
  if (!now) return {};
  move_ = std::move(*now);
  if (turnedNow) {
    appDelegate().showNotification("Not moved", lastPathComponent(asBegun.src) + " could not be moved to " +
                                                    asBegun.dst + ": " + moved.error.localizedDescription() +
                                                    ". It stays at " + asBegun.src + ".");
  }
  // Nothing is left at the new name, whatever the caches of the request's
  // side entered there; the move back's end enters the item at its old
  // name.
  connection_->invalidateRemovedItem(asBegun.back ? asBegun.rs : asBegun.rd);
  MoveAttemptResult back = MoveAttemptResult::done(moved.shown.oldName);
  return finish(back, move_.folder ? FileType::directory : FileType::regular, std::nullopt);
}

MoveAttemptResult RunningMove::moveBack(const Error& refusal) {
  std::optional<RecordedMove> turned = MoveJournal::shared().current(move_.id);
  if (!turned) return MoveAttemptResult::failed(MoveAttemptOutcome::goingBack, refusal);
  // The first run of the move back: the old name holds nothing of what
  // moved. It stops shortly before the claimed request stops waiting.
  RunningMove back(connection_, std::move(*turned), nullptr, true);
  // A request that answered success already waits for nothing: the move
  // back runs to its end.
  if (!turnedUnclaimed_) back.stopBy_ = request_->answerBy() - moveBackMargin;
  MoveAttemptResult moved = connection_->remoteMoveAsPlanned(back);
  showAttempt(*connection_, back.record(), moved);
  // Either way the request answers the refusal.
  return MoveAttemptResult::failed(moved.isDone() ? MoveAttemptOutcome::nothingMoved : MoveAttemptOutcome::goingBack,
                                   refusal);
}

void RunningMove::turnBack() {
  (void)MoveJournal::shared().update(move_.id, [](RecordedMove& listed) {
    if (listed.back) return false;
    turnedBack(listed);
    return true;
  });
}

Status RunningMove::finish(const MoveAttemptResult& moved, FileType srcType, std::optional<std::uint64_t> size) {
  baseConnection& connection = *connection_;
  const RecordedMove& move = move_;
  const std::shared_ptr<fileAttributes>& answered = moved.attributes;
  std::shared_ptr<fileAttributes> entered = answered ? answered : connection.listedAttributes(move.rd);
  if (!entered) {
    FileAttributeDict made;
    made.type = srcType;
    if (srcType != FileType::directory) made.size = size;
    entered = std::make_shared<abstractFileAttributes>(made);
  }
  // The stored records of the pending uploads it took along name them at
  // the new name before the record of the move goes: until then a kill
  // leaves the move's record to take the rest along at the next start,
  // after it none is left at the old name. One not rewritten keeps the
  // move going.
  if (!move.uploads.empty()) {
    if (Status followed =
            cacheObj::followMoveInUploadRecords(move.className, move.uploads, move.src, move.dst, move.rs, move.rd);
        !followed) {
      return followed;
    }
  }
  // A move back of a rename that answered success: what the rename filed
  // under the new name goes back with it.
  if (move.back) connection.takeBackMovedItems(move.src, move.dst, move.rs, move.rd, move.uploads);
  // Listings made while it ran may name objects at their old keys: they go
  // before the move stops being shown and holding uploads back, and again
  // after, for one made in between. The old name's own listings showed only
  // what was made there meanwhile. A folder made at the old name while this
  // runs is made too before the record goes.
  std::vector<std::string> made;
  for (;;) {
    std::optional<RecordedMove> now = MoveJournal::shared().current(move.id);
    made = now ? now->made : move.made;
    if (Status created = makeFolders(connection, made); !created) return created;
    // Only what is inside the new name goes: the folder itself stays in its
    // parent's listing, or a look at it between the record's going and the
    // entry below would find nothing there.
    if (move.folder) dropListingsBelow(connection, move.rd);
    dropListingsBelow(connection, move.rs);
    const std::size_t count = made.size();
    if (MoveJournal::shared().remove(
            move.id, [count](const RecordedMove& listed) { return listed.made.size() == count; }, true)) {
      break;
    }
  }
  if (move.folder) dropListingsBelow(connection, move.rd);
  dropListingsBelow(connection, move.rs);
  // A folder's move back that left nothing at the name it leaves: that
  // name shows nothing, whatever a listing made meanwhile held.
  if (move.back && move.folder && !moved.shown.partlyAtOldName) connection.invalidateRemovedItem(move.rs);
  connection.invalidateChangedItem(move.rd, entered);
  // A listing of the old name's folder made while the move was still shown
  // hid the old name; what stays there shows again.
  if ((moved.shown.atOldName || moved.shown.partlyAtOldName) && moved.shown.oldName) {
    connection.invalidateChangedItem(move.rs, moved.shown.oldName);
  }
  for (const std::string& folder : made) {
    if (auto real = connection.realPathForLocalPath(folder, true, true)) {
      FileAttributeDict attributes;
      attributes.type = FileType::directory;
      connection.invalidateChangedItem(real.value(), std::make_shared<abstractFileAttributes>(attributes));
    }
  }
  connection.notifyFinderOfChanges({deletingLastPathComponent(move.rd), move.rd, move.rs});
  return {};
}

void RunningMove::settleFirst(FileType srcType, std::optional<std::uint64_t> size) {
  // The attempt's record stays as it began (a turn round changes the
  // journal's, not this one).
  const RecordedMove& move = move_;
  auto moved = connection_->remoteMoveAsPlanned(*this);
  showAttempt(*connection_, move, moved);
  if (moved.outcome == MoveAttemptOutcome::turningRound) moved = moveBack(moved.error);
  const MoveAttemptOutcome outcome = settledOutcome(moved, false, move.back);
  // Settled before the request hears of it, so that its next request finds
  // the move ended (or turned).
  bool finished = false;
  switch (outcome) {
    case MoveAttemptOutcome::done:
      debugLog("long move completed.", moveFunction);
      if (Status ended = finish(moved, srcType, size); !ended) {
        writeLog("move of " + move.rs + " to " + move.rd + " moved every object, but could not be ended yet: " +
                 ended.error().localizedDescription());
      } else {
        finished = true;
      }
      break;
    case MoveAttemptOutcome::nothingMoved:
    case MoveAttemptOutcome::leftAtOldName:
    case MoveAttemptOutcome::turningRound:
    case MoveAttemptOutcome::goingBack:
    case MoveAttemptOutcome::unfinished:
      debugLog("long move failed with error " + moved.error.localizedDescription(), moveFunction);
      break;
  }
  // Whether the request still waits decides what a failure does; once it
  // took the answer, the request waits for the steps below.
  const bool failed = outcome == MoveAttemptOutcome::nothingMoved || outcome == MoveAttemptOutcome::goingBack;
  // Anything else is answered as done: the move goes on in the background.
  Result<std::shared_ptr<fileAttributes>> answer = std::shared_ptr<fileAttributes>();
  if (outcome == MoveAttemptOutcome::done) answer = moved.attributes;
  if (failed) answer = moved.error;
  const bool abandoned = !request_->takeAnswer(answer);
  const bool answersError = !abandoned && failed;
  // Nothing moved and the request answers the error: the move ends here.
  if (answersError && outcome == MoveAttemptOutcome::nothingMoved) MoveJournal::shared().remove(move.id);
  if (outcome == MoveAttemptOutcome::goingBack) turnBack();
  request_->finish();
  if (finished) return;
  // A move going back has claimed its request (MoveRequestWait::claim), which
  // therefore answers its error: it never showed the item at the new name.
  if (answersError && outcome == MoveAttemptOutcome::nothingMoved) return;
  // Answered success, but this attempt listed the plan and found it could
  // not move (or it turned round and every object is back): it ends here,
  // told.
  if (unlisted_ && outcome == MoveAttemptOutcome::nothingMoved) {
    // The request's side follows its answer first, or that would undo
    // what the end takes back.
    request_->waitFollowed();
    Status ended = endUnmoved(moved);
    if (ended) return;
    writeLog("move of " + move.rs + " to " + move.rd + " moved nothing, but could not be ended yet: " +
             ended.error().localizedDescription());
  }
  // Something may have moved, or a request answered success: the move (or
  // the move back) must still end.
  writeLog("move of " + move.rs + " to " + move.rd + " not finished (" +
           (moved.isDone() ? std::string("it could not be ended yet")
                           : moved.error.localizedDescription()) +
           "); it is carried on");
  carryOn(connection_, move.id, 1);
}

void RunningMove::settleLater(std::size_t attempt) {
  // The attempt's record; once done, the journal's as it stands then (same
  // move, names swapped if it turned back).
  const RecordedMove& move = move_;
  auto moved = connection_->remoteMoveAsPlanned(*this);
  showAttempt(*connection_, move, moved);
  // Turned round by this attempt, which listed the plan: the move back runs
  // now, as a move of its own.
  if (turnedUnclaimed_) {
    carryOn(connection_, move.id, 0);
    return;
  }
  // An attempt that listed the plan found everything where it was before.
  const MoveAttemptOutcome outcome = settledOutcome(moved, !unlisted_, move.back);
  if (unlisted_ && outcome == MoveAttemptOutcome::nothingMoved) {
    Status ended = endUnmoved(moved);
    if (ended) return;
    writeLog("move of " + move.rs + " to " + move.rd + " moved nothing, but could not be ended yet: " +
             ended.error().localizedDescription());
    carryOn(connection_, move.id, attempt + 1);
    return;
  }
  switch (outcome) {
    case MoveAttemptOutcome::done: {
      // The plan may have changed during the attempt (a move turned back).
      std::optional<RecordedMove> now = MoveJournal::shared().current(move.id);
      if (!now) return;
      move_ = std::move(*now);
      if (Status finished = finish(moved, move.folder ? FileType::directory : FileType::regular, std::nullopt);
          !finished) {
        writeLog("move of " + move.rs + " to " + move.rd + " moved every object, but could not be ended yet: " +
                 finished.error().localizedDescription());
        break;
      }
      writeLog("move of " + move.rs + " to " + move.rd + " finished");
      return;
    }
    case MoveAttemptOutcome::nothingMoved:
    case MoveAttemptOutcome::leftAtOldName:
      // Its request answered success (in this run or an earlier one): the
      // move must still happen.
      writeLog("move of " + move.rs + " to " + move.rd + " moved nothing this time: " +
               moved.error.localizedDescription());
      break;
    case MoveAttemptOutcome::turningRound:
    case MoveAttemptOutcome::goingBack:
      // Only a move back goes back in a later attempt: a move turns round
      // in its first attempt alone, while its request waits.
      writeLog("move of " + move.rs + " to " + move.rd + " is moving back: " + moved.error.localizedDescription());
      break;
    case MoveAttemptOutcome::unfinished:
      writeLog("move of " + move.rs + " to " + move.rd + " failed again: " + moved.error.localizedDescription());
      break;
  }
  if (attempt + 1 == retryPauses.size()) {
    appDelegate().showNotification("Move not finished", lastPathComponent(move.src) + " is not fully moved to " +
                                                            move.dst + " yet; this is tried again.");
  }
  carryOn(connection_, move.id, attempt + 1);
}

void RunningMove::attempt(const std::shared_ptr<baseConnection>& connection, const std::string& id,
                          std::size_t attempt) {
  std::optional<RecordedMove> move = MoveJournal::shared().current(id);
  if (!move) return;  // ended meanwhile (its connection was removed)
  RunningMove running(connection, std::move(*move), nullptr, false);
  running.settleLater(attempt);
  if (hasManyObjects(running.record())) platform::giveBackFreeMemory();
}

void RunningMove::carryOn(const std::shared_ptr<baseConnection>& connection, const std::string& id,
                          std::size_t attempt) {
  auto waiting = std::make_shared<WaitingAttempt>();
  waiting->owner = connection.get();
  waiting->run = [connection, id, attempt] { RunningMove::attempt(connection, id, attempt); };
  auto start = [waiting] { startWaiting(waiting); };
  if (attempt == 0) {
    internalMoveQueue()->async(start);
    return;
  }
  const std::size_t index = std::min(attempt, retryPauses.size()) - 1;
  const std::chrono::seconds pause(retryPauses[index]);
  waiting->wakeableFrom =
      Clock::shared().now() + std::chrono::duration_cast<Time::duration>(pause) / answerWakeShare;
  {
    WaitingMoves& moves = waitingMoves();
    std::lock_guard g(moves.mu);
    moves.waiting.push_back(waiting);
    moves.count = moves.waiting.size();
  }
  internalMoveQueue()->asyncAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(pause), start);
}

}  // namespace korimo

// A remote move that may outlive the request that began it, and the one
// owner of its record's life. The journal (MoveJournal.h) keeps the records;
// only this class begins, changes and ends them, and every step of the life
// is decided here:
//
// - begin: the record is written before any object moves, and the first
//   attempt runs on the "internalMoveItemAtPath queue" while the request
//   waits for it at most transferWaitTimeout (MoveRequestWait.h). A folder
//   whose plan names its keys only (MovePlan::listed false) is waited for
//   at most folderRenameAnswerWait: its first attempt lists it and records
//   the listed plan before anything moves, whether or not the request still
//   waits;
// - settle: each attempt's outcome, as the backend types it
//   (MoveAttemptResult.h) and this class reads it (settledOutcome), ends it
//   in one way:
//   - done: the stored records of the pending uploads it took along name
//     them at the new name, folders made at the old name meanwhile are
//     made on the storage, the destination enters the listing cache, and
//     the record goes;
//   - nothing moved (the backend says every object is where it was, or a
//     file move left its file at the old name): a waiting request answers
//     the error and the record goes; once a request answered success the
//     move is carried on instead (that success stays);
//   - going back (the backend moves the objects already moved back): the
//     record is the move back (turned by turnRound; a backend without plans
//     has it turned here); a waiting request answers the error, and the
//     move back is carried on until it is done;
//   - anything else (something may have moved): the move is carried on; a
//     waiting request answers success;
// - carry on: a move not ended is tried again for as long as the process
//   runs, after pauses growing to a cap of a few minutes; the service
//   answering again or a new login wakes the waiting moves at once
//   (wakeWaiting), and so does an answer to another request of the same
//   connection once a tenth of the pause has passed (serviceAnswered: a
//   key the service failed while it answered the rest); the records left
//   by an earlier run are carried on at the next start (resume);
// - turn round: the backend's first attempt, refused for good, asks to turn
//   round (turnRound); while the request still waits for it, the request
//   is claimed and the move turned into a move back of what had moved (the
//   record is rewritten before anything moves back); the attempt then
//   answers "turning round", and this class runs the move back at once
//   (moveBack) until shortly before the claimed request stops waiting.
//   The attempt that listed the plan turns round too once its request
//   answered success: the user is told ("Not moved", "Moved back"), and the
//   move back runs to its end, taking the pending uploads the move took
//   along back to the old name;
// - show: after every attempt the listing caches follow where the attempt
//   left the items (showAttempt), and the user is told what it reports;
// - folders made at the old name while it runs are noted in the record
//   (noteFolderMadeAtOldName) and made when it is done;
// - forget: the records of a removed connection go; no further attempt of
//   them starts.
//
// A RunningMove object is one attempt's view of its move, handed to the
// backend (baseConnection::remoteMoveAsPlanned): its record (as begun, for
// the first attempt; as listed when the attempt began, for a later one), the
// request waiting for it (the first attempt only), and the turn round.
//
// Locks: none of its own but `WaitingMoves::mu` (a leaf: the moves waiting
// for their next attempt; a wake takes a copy and starts them after it is
// released); the journal's. No lock is held across an attempt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/moves/MoveAttemptResult.h"
#include "engine/moves/MoveJournal.h"
#include "engine/MovePlan.h"
#include "foundation/FileAttributeDictionary.h"
#include "foundation/Result.h"

namespace korimo {

class baseConnection;
class fileAttributes;
class MoveRequestWait;

class RunningMove {
 public:
  // Records `move` and runs its first attempt, waited for at most
  // transferWaitTimeout of the process clock. Answers the remote side's
  // attributes (null when it gave none, is still working or carries the
  // move on), or the error of a move that left (or is taking) every object
  // back where it was; the record's error when it could not be written
  // (nothing moved).
  // `follow` runs on the request's thread once it answers success, before
  // the attempt may end the move unmoved (the caches of the new name and
  // the cipher of a moved encrypted folder follow the rename first, and
  // go back after).
  static Result<std::shared_ptr<fileAttributes>> begin(
      const std::shared_ptr<baseConnection>& connection, RecordedMove move, FileType srcType,
      const FileAttributeDict& sourceAttributes,
      const std::function<void(const std::shared_ptr<fileAttributes>&)>& follow);
  // The records of `connection` left by an earlier run are carried on in
  // the background.
  static void resume(const std::shared_ptr<baseConnection>& connection);
  // A folder made at `path` (a volume path) while a move of `connection`
  // leaves that name: noted in its record, to be made on the storage once
  // every object of the move has left the name (true). False when no move
  // leaves `path`: the folder is made now.
  static Result<bool> noteFolderMadeAtOldName(const baseConnection& connection, const std::string& path);
  // The records of the connection of `className` with `options` go, and
  // their moves stop (the connection was removed).
  static void forget(const std::string& className, const nlohmann::json& options);
  // The moves waiting for their next attempt are tried now (the service
  // answers again, or a login replaced the keys). Any thread; no lock held.
  static void wakeWaiting();
  // A request of `connection` got the service's answer: its moves waiting
  // for their next attempt since a tenth of their pause at least are tried
  // now. Any thread, any lock but the leaves held; cheap when no move waits.
  static void serviceAnswered(const baseConnection& connection);

  // A step of a folder job (baseConnection::moveItemForJob): recorded
  // like a rename's move, then its first attempt runs on the caller's
  // thread with no request waiting (it is never turned round). Done, or
  // nothing moved: its record goes and the attempt's answer is answered.
  // Anything else is carried on in the background like a rename's, and
  // answers EINPROGRESS.
  static Result<std::shared_ptr<fileAttributes>> runStep(const std::shared_ptr<baseConnection>& connection,
                                                         RecordedMove move);

  // A move that is no record's, run once as a first attempt with no request
  // waiting (a step of a folder walk, whose job keeps its own state): it is
  // never turned round.
  static RunningMove unrecorded(RecordedMove move);
  // Runs such a move on `connection`, the caches following it; answers the
  // attempt's answer.
  static Result<std::shared_ptr<fileAttributes>> runUnrecorded(baseConnection& connection, RecordedMove move);

  // The attempt's side, for the backend.
  // The move as this attempt runs it (see above).
  const RecordedMove& record() const { return move_; }
  // A request waits for this first attempt; none on every later one.
  bool requestWaits() const { return request_ != nullptr; }
  // Nothing ran the plan before this attempt: the destination holds none of
  // it yet.
  bool firstAttempt() const { return first_; }
  // The plan was recorded before its listing: this attempt lists it. Its
  // objects, as listed now, replace the record's plan (written before
  // anything moves); the attempt is then the plan's first. An error when
  // the record cannot be written (nothing moves).
  Status planListed(MovePlan listed);
  // Whether a refusal for good may turn this attempt round: while a request
  // waits for it, or when it listed the plan (nothing ran it before).
  bool mayTurnRound() const { return requestWaits() || unlisted_; }
  // An object was refused for good: the move becomes the move back `back`
  // of what had moved (its names swapped, the folders made at the old name
  // no longer in the way), written before anything moves back, so that a
  // crash carries the move back on — if the request still waits for this
  // first attempt. It is claimed first (MoveRequestWait::claim: it then
  // waits for this attempt's answer until its time is up, answering
  // `refusal` if none came). Answers the move as turned (the attempt then
  // answers "turning round" at once); an error (not turned: the move goes
  // on forwards, told in the log) when no request waits or it answered
  // success already, the record cannot be written, the move ended
  // meanwhile, or it is no record's.
  // `stuck`: the refusal leaves the move no way forwards (a copy refused
  // for good, not a removal, which ends at one name where it can): then the
  // attempt that listed the plan turns round even after its request
  // answered success (see above).
  Result<RecordedMove> turnRound(MovePlan back, const Error& refusal, bool stuck);
  // When this attempt is to stop and leave the rest to later attempts
  // (none: it runs to its end).
  std::optional<Time> stopBy() const { return stopBy_; }

 private:
  RunningMove(std::shared_ptr<baseConnection> connection, RecordedMove move, std::shared_ptr<MoveRequestWait> request,
              bool first);

  // Runs this attempt and settles its outcome (see above), before the
  // waiting request hears of it.
  void settleFirst(FileType srcType, std::optional<std::uint64_t> size);
  void settleLater(std::size_t attempt);
  // Done: the steps that end the move (see above); an error when a record
  // of a pending upload could not be rewritten or a folder made at the old
  // name could not be made (the move is carried on).
  Status finish(const MoveAttemptResult& moved, FileType srcType, std::optional<std::uint64_t> size);
  // The move turns back (the backend is moving what had moved back).
  void turnBack();
  // The first run of the move back of a first attempt turned round (while
  // its claimed request waits, only until shortly before it stops): nothing
  // moved once every object is back, else going back; either way answering
  // `refusal`.
  MoveAttemptResult moveBack(const Error& refusal);
  // The move answered success but moved nothing and never will (refused
  // before anything moved, found gone, or turned round and every object
  // back): its record goes the way a move back's does, with what the move
  // took along back at the old name, and the user is told; an error keeps
  // it to be carried on.
  Status endUnmoved(const MoveAttemptResult& moved);
  // The next attempt of the listed move `id`, now (`attempt` 0) or after
  // the pause of `attempt`.
  static void carryOn(const std::shared_ptr<baseConnection>& connection, const std::string& id, std::size_t attempt);
  static void attempt(const std::shared_ptr<baseConnection>& connection, const std::string& id, std::size_t attempt);

  std::shared_ptr<baseConnection> connection_;  // null for a move that is no record's
  RecordedMove move_;
  std::shared_ptr<MoveRequestWait> request_;
  bool first_ = false;
  std::optional<Time> stopBy_;
  bool unlisted_ = false;         // the plan was not listed when this attempt began
  bool turnedUnclaimed_ = false;  // turned round after its request answered success
};

}  // namespace korimo

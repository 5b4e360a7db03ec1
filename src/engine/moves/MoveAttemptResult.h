// What one attempt of a move did, as the backend that ran the plan tells
// it to the move's coordinator (RunningMove.h), which alone decides what
// follows: the record ends, goes on, is turned round or is carried on, the
// waiting request answers success or the error, the listing caches show
// where the items are, and the user is told what did not move.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Error.h"
#include "foundation/FileAttributes.h"
#include "foundation/Result.h"

namespace korimo {

enum class MoveAttemptOutcome {
  // Every object of the plan is at the new name, or was left where it is
  // and the user told; for a move back, every object is back.
  done,
  // Every object is where it was before the move: refused before anything
  // moved, or turned round and every moved object back already.
  nothingMoved,
  // A file move found its file changed elsewhere, or another item at the
  // new name, before anything moved: the file stays at the old name, and
  // the waiting request hears why.
  leftAtOldName,
  // The first attempt was refused for good and the move turned round
  // (RunningMove::turnRound claimed the request and rewrote the record as
  // the move back): the objects that had moved are to go back, which the
  // coordinator runs next. Never an answer of its own.
  turningRound,
  // The move turned round (its record is the move back) and the objects
  // that had moved are still on their way back.
  goingBack,
  // Something may have moved and the plan is not done: it is carried on.
  unfinished,
};

// Where the attempt left the items, for the volume's listings (names as
// the attempt's record has them).
struct MoveShown {
  // Everything is (back) at the old name: the listings of both names go,
  // and the old name shows `oldName`.
  bool atOldName = false;
  // A folder moved, but some of its objects stay at the old name: its
  // listings there go, and it shows `oldName`.
  bool partlyAtOldName = false;
  std::shared_ptr<fileAttributes> oldName;
  // A copy that stays at the new name (its old object could not be
  // removed): the new name shows it.
  std::shared_ptr<fileAttributes> keptCopy;
};

// What the user is told once about an attempt.
struct MoveNotice {
  std::string title;
  std::string detail;
};

struct MoveAttemptResult {
  MoveAttemptOutcome outcome = MoveAttemptOutcome::unfinished;
  std::shared_ptr<fileAttributes> attributes;  // done: the new name's, when the backend knows them
  Error error;                                 // any other outcome: why
  MoveShown shown;
  std::vector<MoveNotice> notices;

  static MoveAttemptResult done(std::shared_ptr<fileAttributes> attributes) {
    MoveAttemptResult result;
    result.outcome = MoveAttemptOutcome::done;
    result.attributes = std::move(attributes);
    return result;
  }
  static MoveAttemptResult failed(MoveAttemptOutcome outcome, Error error) {
    MoveAttemptResult result;
    result.outcome = outcome;
    result.error = std::move(error);
    return result;
  }
  bool isDone() const { return outcome == MoveAttemptOutcome::done; }
  // As a request answers it: the attributes, or the error.
  Result<std::shared_ptr<fileAttributes>> answer() const {
    if (isDone()) return attributes;
    return error;
  }
};

}  // namespace korimo

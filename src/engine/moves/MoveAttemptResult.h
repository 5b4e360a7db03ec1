// What one attempt of a move did, as the backend that ran the plan tells
// it to the move's coordinator (RunningMove.h), which alone decides what
// follows: the record ends, goes on, or is carried on, and the waiting
// request answers success or the error.
#pragma once

#include <memory>
#include <utility>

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
  // The move turned round (its record is the move back) and the objects
  // that had moved are still on their way back.
  goingBack,
  // Something may have moved and the plan is not done: it is carried on.
  unfinished,
};

struct MoveAttemptResult {
  MoveAttemptOutcome outcome = MoveAttemptOutcome::unfinished;
  std::shared_ptr<fileAttributes> attributes;  // done: the new name's, when the backend knows them
  Error error;                                 // any other outcome: why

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

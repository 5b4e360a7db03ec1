// A remote move run on the "internalMoveItemAtPath queue" while the request
// that started it waits at most transferWaitTimeout, and the one owner of a
// recorded move's life (MoveJournal.h): each attempt's outcome is decided
// here, in one place (moveOutcome, settleAttempt):
// - done: the destination enters the listing cache, folders made at the old
//   name meanwhile are made on the storage, and the record goes;
// - nothing moved (the backend says every object is where it was): a
//   waiting request answers the error and the record goes; once a request
//   answered success the move is carried on instead (that success stays);
// - going back (the backend moves the objects already moved back): the move
//   turns back; a waiting request answers the error, and the move back is
//   carried on until it is done;
// - anything else (something may have moved): the move is carried on in
//   the background; a waiting request answers success.
// A move carried on is tried again for as long as the process runs, after
// pauses growing to a cap of a few minutes; the service answering again or
// a new login wakes the waiting moves at once (wakeWaitingMoves).
//
// The request's wait and the attempt's answer: MoveRequestWait.h.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/MoveJournal.h"
#include "engine/MoveRequestWait.h"
#include "foundation/Error.h"
#include "foundation/Result.h"
#include "foundation/FileAttributeDictionary.h"

namespace korimo {

class baseConnection;
class fileAttributes;

// Runs the recorded `move` once and settles its outcome (see above) before
// the request hears of it.
void longMoveWorker(const std::shared_ptr<baseConnection>& connection, const RecordedMove& move,
                    const std::shared_ptr<MoveRequestWait>& request, FileType srcType,
                    const FileAttributeDict& sourceAttributes);

// Starts the worker on the move queue and waits for it, at most
// transferWaitTimeout of the process clock. Answers the remote side's
// attributes (null when it gave none, is still working or carries the move
// on), or the error of a move that left (or is taking) every object back
// where it was.
Result<std::shared_ptr<fileAttributes>> runLongMove(const std::shared_ptr<baseConnection>& connection,
                                                    const RecordedMove& move, FileType srcType,
                                                    const FileAttributeDict& sourceAttributes);

// remoteMovePlan(rs, rd) run on the move queue and waited for at most
// transferWaitTimeout of the process clock (a folder's plan lists its whole
// tree); EBUSY when it is not done by then: nothing has moved and nothing
// is recorded (the planning ends on its own and its answer is dropped).
Result<std::optional<MovePlan>> planMoveWithin(const std::shared_ptr<baseConnection>& connection, const std::string& rs,
                                      const std::string& rd);

// storageHoldsMovedFolder(rs, rd) run on the move queue and waited for at
// most transferWaitTimeout of the process clock (it may list the folder's
// whole tree); EBUSY when it is not done by then (it ends on its own and its
// answer is dropped).
Status checkMovedFolderFits(const std::shared_ptr<baseConnection>& connection, const std::string& rs,
                            const std::string& rd);

// Carries the recorded move `move` on in the background (no request waits
// for it): attempts after pauses growing from 5 s to a cap of 5 min, for as
// long as the move is listed; an item not there any more counts as moved.
// Once the pauses reach the cap the user is told once.
void carryOnRecordedMove(const std::shared_ptr<baseConnection>& connection, const RecordedMove& move,
                         std::size_t attempt = 0);

// The moves waiting for their next attempt are tried now (the service
// answers again, or a login replaced the keys). Any thread; no lock held.
void wakeWaitingMoves();

// How the backend's answer to one attempt of a recorded move ends it.
enum class MoveOutcome { done, nothingMoved, goingBack, unfinished };
// `afterAnAttempt`: an earlier attempt may have moved objects (an item not
// found then counts as moved); on the first one, it counts as never there.
// `back`: the move is a move back, done once every object is where it was
// before the move.
MoveOutcome moveOutcome(const Result<std::shared_ptr<fileAttributes>>& moved, bool afterAnAttempt, bool back);

// The userInfo keys by which the backend's error of a failed attempt tells
// that every object is where it was, or that it is moving them back.
inline constexpr const char* moveNothingMovedKey = "KorimoMoveNothingMoved";
inline constexpr const char* moveGoingBackKey = "KorimoMoveGoingBack";

}  // namespace korimo

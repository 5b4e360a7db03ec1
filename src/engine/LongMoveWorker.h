// A remote move run on the "internalMoveItemAtPath queue" while the request
// that started it waits at most transferWaitTimeout. The move is recorded
// (MoveJournal.h) before it starts, so a rename that answered success
// survives a crash: the worker always runs to its end, and when the request
// has stopped waiting, a failed attempt is tried again in the background
// (and at the next start) until every object has moved. The record goes
// only once the move is done, or once it failed with every object where it
// was.
//
// Lock: `mu` guards every field of LongMoveCells. The worker writes the
// answer or the error, then `finished`, all under `mu`, and notifies `cv`;
// the request reads the cells under `mu` only. `abandoned` is set by the
// request, under `mu`, when it stops waiting.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/MoveJournal.h"
#include "foundation/Error.h"
#include "foundation/RankedMutex.h"
#include "foundation/Result.h"
#include "foundation/FileAttributeDictionary.h"

namespace korimo {

class baseConnection;
class fileAttributes;

struct LongMoveCells {
  RankedMutex mu{lockRank::leaf, "LongMoveCells::mu"};
  std::condition_variable_any cv;
  // protects the following
  std::shared_ptr<fileAttributes> movedAttributes;  // the remote side's answer, if any
  std::optional<Error> moveError;
  bool finished = false;
  bool abandoned = false;  // the request stopped waiting and reported success
  bool deciding = false;   // the worker ends a failed move's record: the request waits for it
};

// Runs the recorded `move` once. On success the destination enters the
// listing cache with the answered attributes, or (when none came and the
// listing does not know it) with the source's type and size, and the record
// goes, before the request hears of it. A failure that left every object
// where it was (userInfo "KorimoMoveNothingMoved") ends the record and is
// the request's answer; one while the backend moves the objects back
// ("KorimoMoveGoingBack") is the answer too, and the move back is carried
// on; any other failure is carried on, and a request still waiting answers
// success.
void longMoveWorker(const std::shared_ptr<baseConnection>& connection, const RecordedMove& move,
                    const std::shared_ptr<LongMoveCells>& cells, FileType srcType,
                    const FileAttributeDict& sourceAttributes);

// Starts the worker on the move queue and waits for it, at most
// transferWaitTimeout of the process clock. Answers the remote side's
// attributes (null when it gave none or is still working), or its error.
Result<std::shared_ptr<fileAttributes>> runLongMove(const std::shared_ptr<baseConnection>& connection,
                                                    const RecordedMove& move, FileType srcType,
                                                    const FileAttributeDict& sourceAttributes);

// storageHoldsMovedFolder(rs, rd) run on the move queue and waited for at
// most transferWaitTimeout of the process clock (it may list the folder's
// whole tree); EBUSY when it is not done by then (it ends on its own and its
// answer is dropped).
Status checkMovedFolderFits(const std::shared_ptr<baseConnection>& connection, const std::string& rs,
                            const std::string& rd);

// Carries a recorded move on in the background (no request waits for it):
// attempts after pauses growing from 5 s to 5 min; an item not there any
// more counts as moved. After the last attempt of this run the user is told
// once, and the record stays for the next start.
void carryOnRecordedMove(const std::shared_ptr<baseConnection>& connection, const RecordedMove& move,
                         std::size_t attempt = 0);

}  // namespace korimo

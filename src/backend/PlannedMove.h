// A move on the service as its record plans it, and the run of that plan.
//
// The plan is taken when the move is recorded, before anything moves: the
// bucket, the source and destination keys, and every source object with the
// version (ETag and date) it had then — for a file the file, for a folder
// every object below it, its marker included. A run moves only those
// objects, and each only while it is still that version: the copy is tied to
// the ETag (x-amz-copy-source-if-match), and the source is looked at (HEAD)
// right before it is deleted. The new name is looked at (HEAD) right before
// the copy: an object there that the plan did not put there (of a file move,
// anything but the file it replaces as planned) is never copied over, and
// the original stays at the old name; a folder's marker there is the folder.
// A write not uploaded yet at the new name (an edit that moved along) is that
// name's newest version and uploads there once the move has ended: an object
// found at the new name then is not another client's to keep (the write goes
// over it), so the source is removed without a copy.
// An object changed since (by another client) is left where it is,
// untouched, and the user is told once, when the move is done, which files
// stayed at the old name and why; a copy already made keeps its bytes at the
// new name. The delete is tied to the version looked at (If-Match): a
// write landing between the look and the delete stays, where the service
// honours the condition. No condition on a copy's destination is relied on,
// so a write landing between a look and the copy that follows it is not
// seen. A run after a restart or a failure goes by the same
// plan, not by what the source holds now, and copies nothing again that the
// destination already holds in the recorded version.
//
// A folder's plan may be recorded with its keys only: the attempt that
// finds it so lists the folder and has the listed plan recorded before any
// object moves (RunningMove::planListed).
//
// Once an object has moved, the move is not dropped half-way: a failure that
// may pass leaves the plan to be carried on. Only an object refused for good
// (isFinalS3Refusal) in the first attempt, once the running move has claimed
// the request that still waits for it (RunningMove::turnRound; a request
// that answered success already keeps its move going forwards, unless this
// attempt listed the plan and a copy was refused), turns the move
// round (a removal refused for good once it can no longer turn round ends
// that object at the old name instead, its copy removed where the service
// lets it): the record becomes a move back of what had moved (written before
// anything moves back, so that it is carried on after a crash), and the
// attempt ends at once, "turning round". The move back is a plan of its own,
// run like any other by the attempts the running move starts; it looks at
// the old name before each copy back, and what another client wrote there
// since stays (the object stays at the new name, and the user is told).
//
// Records of the previous version hold no versions: they are carried on as
// they were (the source listed as it is now).
//
// The run only runs plan steps and answers what it did, typed
// (engine/moves/MoveAttemptResult.h): its outcome, where it left the items
// and what the user is to be told of what did not move. What that does to
// the move (ends it, carries it on, runs the move back), to the volume's
// listings and to the user is the engine's to decide
// (engine/moves/RunningMove.h).
//
// Locks: none; nothing is shared between runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/moves/MoveAttemptResult.h"
#include "engine/moves/MoveJournal.h"
#include "engine/MovePlan.h"
#include "engine/moves/RunningMove.h"
#include "foundation/FileAttributes.h"
#include "foundation/Result.h"

namespace korimo {

class KorimoConnection;

// The plan of moving `source` (a KorimoConnection entry) to
// `destinationKey`, versions read now (one HEAD for a file, one listing
// for a folder). ENAMETOOLONG when a key below a folder would outgrow the
// service's limit at the new name, EINVAL when one has an empty name
// segment.
Result<MovePlan> planMove(KorimoConnection& connection, const std::string& bucket, const std::string& sourceKey,
                          const std::string& destinationKey, bool folder, std::uint64_t size,
                          const std::string& volumePath);

// Runs one attempt of the move (its record as the attempt began; a folder's
// plan recorded before its listing is listed and recorded first). Answers
// what it did; the destination's attributes when done.
MoveAttemptResult runPlannedMove(KorimoConnection& connection, RunningMove& attempt);

}  // namespace korimo

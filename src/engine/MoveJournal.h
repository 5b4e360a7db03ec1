// The record of a remote move that may outlive its request. A rename that
// answered success must survive a crash: before the remote move starts, its
// record is written beside the pending uploads ("<id>.move" in the uploads
// folder, replaced atomically and flushed), and it goes only once every
// object has moved. The next start reads the records back and carries each
// move on to its end (baseConnection::resumeRecordedMoves).
//
// While a move is listed here as running, its volume shows the moved items
// under the new names only (the backend's listings), uploads below either
// name wait, and no other move or removal may touch either name (EBUSY).
//
// One journal per process. Lock: `mu_` (a leaf: nothing is called while it
// is held) guards `moves_`; the record files are written and removed
// outside it. `updateMu_` makes the changes of a running move's record
// (rewrite, turnBack, addMadeFolder) one at a time, across the write.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/MovePlan.h"
#include "foundation/RankedMutex.h"
#include "foundation/Result.h"

namespace korimo {

class baseConnection;

struct RecordedMove {
  std::string id;               // the record file is "<id>.move"
  std::string className;        // the connection it belongs to
  nlohmann::json options;
  std::string src, dst;         // volume paths: the name the item leaves, the one it gets
  std::string rs, rd;           // remote paths
  bool folder = false;
  std::optional<MovePlan> plan;  // what the backend is to move (none: a backend without plans)
  // The local files of the pending uploads that the move took from below
  // `src` to below `dst` when it began: only their stored records follow it
  // at the next start. A file written at the old name later is a new item
  // there.
  std::vector<std::string> uploads;
  // Folders made at or inside `src` while the move runs (volume paths,
  // parents first): each shows at once and is made on the storage once
  // every object of the move has left `src`.
  std::vector<std::string> made;
  // The move turned back: the objects already moved go back to their old
  // keys. `src`/`dst` (and `rs`/`rd`) are swapped then, so that they still
  // name the name left and the name kept; `plan` is the backend's move back.
  bool back = false;
  const baseConnection* owner = nullptr;  // the connection that began it in this process
};

class MoveJournal {
 public:
  static MoveJournal& shared();

  // Writes the record of `move` (a fresh id) and lists it as running. A
  // connection without options (none to find it by at the next start) gets
  // no record file, only the listing.
  Result<RecordedMove> begin(RecordedMove move);
  // The move ended (done, or failed before it changed anything that its
  // request did not report): its record goes, and it is no longer listed.
  void end(const std::string& id);
  // The plan of a running move changed (`move.plan`, same id):
  // the record is replaced (atomically, flushed) and the listed move takes
  // the new plan. When `move.back` is set and the listed move is not back
  // yet, the move turns back (see RecordedMove::back). EIO when the move is
  // no longer listed.
  Status rewrite(const RecordedMove& move);
  // Turns the listed move `id` back (its record replaced first); answers the
  // move as listed now. Nothing when it is no longer listed.
  std::optional<RecordedMove> turnBack(const std::string& id);
  // Adds `folder` to the folders made at the old name of the listed move
  // `id` (its record replaced first).
  Status addMadeFolder(const std::string& id, const std::string& folder);
  // Ends the move `id` (as end) unless folders were made at its old name
  // beyond the first `madeCount` meanwhile (then false: those are to be
  // made first). True when it is not listed.
  bool endIfMade(const std::string& id, std::size_t madeCount);
  // The listed move `id` as it stands now, or nothing once it ended.
  std::optional<RecordedMove> current(const std::string& id) const;
  // The records of the connection of `className` with `options` go, and
  // their moves are no longer listed (the connection was removed).
  void forget(const std::string& className, const nlohmann::json& options);
  // The moves of `connection` running now.
  std::vector<RecordedMove> movesOf(const baseConnection& connection) const;
  // The records of `connection` in the uploads folder that this process
  // does not list yet: listed now as running, and answered for the caller
  // to carry on. Damaged records are logged and left alone.
  std::vector<RecordedMove> adopt(const baseConnection& connection);

  // Whether `name` in the uploads folder belongs to a move record (its
  // temporary files included).
  static bool isRecordName(const std::string& name);
  // Whether `name` is a temporary file of a record being written: one left
  // over at start is the remains of a crash.
  static bool isTemporaryRecordName(const std::string& name);

 private:
  static Status writeRecord(const RecordedMove& move);
  // Replaces the record of the listed move `id` by what `change` makes of
  // it; the listed move changes only once the record is written.
  Status update(const std::string& id, const std::function<void(RecordedMove&)>& change);

  RankedMutex updateMu_{lockRank::moveRecordUpdate, "MoveJournal::updateMu_"};
  mutable RankedMutex mu_{lockRank::leaf, "MoveJournal::mu_"};
  std::vector<RecordedMove> moves_;  // guarded by mu_
};

// Whether `path` is `folder` or lies below it (volume or remote paths).
bool isAtOrInside(const std::string& path, const std::string& folder);
// `path` with its leading `from` replaced by `to`, when it is at or inside
// `from`.
std::optional<std::string> rebased(const std::string& path, const std::string& from, const std::string& to);

}  // namespace korimo

// The records of the remote moves that may outlive their request. A rename
// that answered success must survive a crash: before the remote move starts,
// its record is written beside the pending uploads ("<id>.move" in the
// uploads folder, replaced atomically and flushed), and it goes only once
// the move has ended. The next start reads the records back and carries each
// move on to its end.
//
// The journal only keeps the records and lists the moves running in this
// process; what happens to a record, and when, is decided by the one owner
// of a running move's life, RunningMove (RunningMove.h): only it begins,
// changes and ends them.
//
// While a move is listed here as running, its volume shows the moved items
// under the new names only (the backend's listings), uploads below either
// name wait, and another move or a removal that touches either name waits
// for it to end, for as long as the moves keep moving on (waitUntilFree).
// A move request holds both names (hold) before any cache entry moves to
// the new one, and until its record is listed or it gave up: an upload due
// in between waits as for a running move.
//
// One journal per process. Lock: `mu_` (a leaf: nothing is called while it
// is held) guards `moves_` and each move's last progress (`movedOnAt_`);
// the record files are written and removed outside it. `progress_` (a
// WakeSignal, its own leaf lock) wakes the requests that wait for a move;
// it is notified with no lock held. `updateMu_` makes the changes of a
// running move's record and its removal one at a time, across the write.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/MovePlan.h"
#include "foundation/Clock.h"
#include "foundation/RankedMutex.h"
#include "foundation/Result.h"
#include "foundation/WakeSignal.h"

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
  // The local file of the pending upload of the file a file move replaces
  // (written there and not uploaded when the move began): it ends once the
  // rename answered success; after a crash before that, a move carried on
  // forwards drops it at the next start, so that it never uploads over the
  // moved file (a move turned back keeps it).
  std::vector<std::string> replaced;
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

  // The listed move `id` as it stands now, or nothing once it ended.
  std::optional<RecordedMove> current(const std::string& id) const;
  // The moves of `connection` running now (copies, plans included: for the
  // listings, which need the keys).
  std::vector<RecordedMove> movesOf(const baseConnection& connection) const;
  // Asks `visit` about each move of `connection` running now, in the order
  // they began, without copying them, until it answers true; answers
  // whether one did. `visit` runs under the journal's leaf lock: it only
  // looks at the record.
  // `ended`: the moves that ended in this process and took pending uploads
  // along come first (without their plans): a pending upload restored
  // after its move ended still follows it.
  bool anyMoveOf(const baseConnection& connection, const std::function<bool(const RecordedMove&)>& visit,
                 bool ended = false) const;
  // Whether a running move of `connection`, or a move request holding its
  // names, touches `path` (volume paths): `inside` only at or below one of
  // its names; otherwise also one of its names below `path`.
  bool holdsPath(const baseConnection& connection, const std::string& path, bool inside) const;

  // Waits while a running move of `connection`, or a move request holding
  // its names, touches `path` (holdsPath, not only inside), for as long as
  // the moves that touch it move on (noteProgress): true once none does,
  // false when none of them moved on for transferWaitTimeout (or the call's
  // deadline passed). Another move moving on does not keep it waiting. No
  // lock is held while it waits.
  bool waitUntilFree(const baseConnection& connection, const std::string& path) const;
  // The running move `id` moved on (an object moved, a page of its listing
  // came): the waits of waitUntilFree see it. Any thread, any lock but the
  // leaves.
  void noteProgress(const std::string& id);

  // Holds `src` and `dst` (volume paths) for a move request of
  // `connection` that is about to move cache entries: EBUSY when a running
  // move or another request touches either. Answers the hold's token,
  // which release() ends (the request's record, once listed, holds them on).
  Result<std::string> hold(const baseConnection& connection, const std::string& src, const std::string& dst);
  void release(const std::string& token);

  // Whether `name` in the uploads folder belongs to a move record (its
  // temporary files included).
  static bool isRecordName(const std::string& name);
  // Whether `name` is a temporary file of a record being written: one left
  // over at start is the remains of a crash.
  static bool isTemporaryRecordName(const std::string& name);

 private:
  friend class RunningMove;

  // Writes the record of `move` (a fresh id) and lists it as running. A
  // connection without options (none to find it by at the next start) gets
  // no record file, only the listing.
  Result<RecordedMove> add(RecordedMove move);
  // Replaces the record of the listed move `id` by what `change` makes of
  // it (atomically, flushed); the listed move changes only once the record
  // is written. `change` answers false to leave it as it is (nothing is
  // written). Answers the move as changed, nothing when it was left; EIO
  // when the move is no longer listed.
  Result<std::optional<RecordedMove>> update(const std::string& id,
                                             const std::function<bool(RecordedMove&)>& change);
  // The record of `id` goes and the move is no longer listed, when `when`
  // (given the listed move) says so; true when it is not listed any more.
  // With `done` the move ended where its record names its items (`dst`),
  // and is kept as ended (see anyMoveOf).
  bool remove(const std::string& id, const std::function<bool(const RecordedMove&)>& when, bool done = false);
  // The record of `id` goes (listed or not), and it is no longer listed.
  void remove(const std::string& id);
  // remove(id), `updateMu_` held.
  void removeHeld(const std::string& id);
  // The ids of the records of the connection of `className` with
  // `options`, stored or listed.
  std::vector<std::string> idsOf(const std::string& className, const nlohmann::json& options) const;
  // The records of `connection` in the uploads folder that this process
  // does not list yet: listed now as running, and answered for the caller
  // to carry on. Damaged records are logged and left alone.
  std::vector<RecordedMove> adopt(const baseConnection& connection);

  static Status writeRecord(const RecordedMove& move);

  // The names a move request holds before its record is listed.
  struct HeldNames {
    std::string token;
    const baseConnection* owner = nullptr;
    std::string src, dst;
    Time since;  // when the names were taken: a request's only progress
  };

  // Wakes the waits of waitUntilFree: a move moved on, began or ended, or
  // a request let its names go. No lock held.
  void wake();

  WakeSignal progress_;
  RankedMutex updateMu_{lockRank::moveRecordUpdate, "MoveJournal::updateMu_"};
  mutable RankedMutex mu_{lockRank::leaf, "MoveJournal::mu_"};
  std::vector<RecordedMove> moves_;  // guarded by mu_
  std::vector<HeldNames> held_;      // guarded by mu_
  std::vector<RecordedMove> ended_;  // guarded by mu_; without plans, only those with uploads
  // The process clock at each listed move's last progress (its record
  // written, an object moved, a page of its listing), by id; guarded by mu_.
  std::map<std::string, Time> movedOnAt_;
};

// Whether `path` is `folder` or lies below it (volume or remote paths).
bool isAtOrInside(const std::string& path, const std::string& folder);
// `path` with its leading `from` replaced by `to`, when it is at or inside
// `from`.
std::optional<std::string> rebased(const std::string& path, const std::string& from, const std::string& to);

}  // namespace korimo

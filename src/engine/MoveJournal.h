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
// outside it, each by the one thread that owns that move at the time.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/RankedMutex.h"
#include "foundation/Result.h"

namespace korimo {

class baseConnection;

struct RecordedMove {
  std::string id;               // the record file is "<id>.move"
  std::string className;        // the connection it belongs to
  nlohmann::json options;
  std::string src, dst;         // volume paths
  std::string rs, rd;           // remote paths
  bool folder = false;
  nlohmann::json plan;          // the backend's own description of the move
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
  // The move `move.id` goes on with another plan (and ends): its record is
  // replaced atomically and the running move listed under that id takes
  // `move`'s fields (its owner kept).
  Status rewrite(const RecordedMove& move);
  // The moves of `connection` running now.
  std::vector<RecordedMove> movesOf(const baseConnection& connection) const;
  // The records of `connection` in the uploads folder that this process
  // does not list yet: listed now as running, and answered for the caller
  // to carry on. Damaged records are logged and left alone.
  std::vector<RecordedMove> adopt(const baseConnection& connection);

  // Whether `name` in the uploads folder belongs to a move record (its
  // temporary files included).
  static bool isRecordName(const std::string& name);

 private:
  static Status writeRecord(const RecordedMove& move);

  mutable RankedMutex mu_{lockRank::leaf, "MoveJournal::mu_"};
  std::vector<RecordedMove> moves_;  // guarded by mu_
};

// Whether `path` is `folder` or lies below it (volume or remote paths).
bool isAtOrInside(const std::string& path, const std::string& folder);
// `path` with its leading `from` replaced by `to`, when it is at or inside
// `from`.
std::optional<std::string> rebased(const std::string& path, const std::string& from, const std::string& to);

}  // namespace korimo

// The engine's side of the moves that outlive their request (MoveJournal.h):
// resuming the recorded ones at start, and the questions the other
// operations ask about the running ones.
//
// Locks: none of the connection's; the journal's leaf lock for each look.
#include "engine/baseConnection.h"
#include "engine/LongMoveWorker.h"
#include "engine/MoveJournal.h"
#include "foundation/Log.h"

namespace korimo {

Result<nlohmann::json> baseConnection::remoteMovePlan(const std::string&, const std::string&) {
  return nlohmann::json::object();
}

Result<std::shared_ptr<fileAttributes>> baseConnection::remoteMoveAsPlanned(const RecordedMove& move) {
  auto moved = remoteMoveItem(move.rs, move.rd);
  if (moved) return moved;
  // One call of the primitive: a failure moved nothing.
  Error error = moved.error();
  error.userInfo["KorimoMoveNothingMoved"] = "1";
  return error;
}

void baseConnection::resumeRecordedMoves() {
  std::shared_ptr<baseConnection> self = weak_from_this().lock();
  if (!self || movesResumed_.exchange(true)) return;
  for (const RecordedMove& move : MoveJournal::shared().adopt(*this)) {
    writeLog("the move of " + move.rs + " to " + move.rd + " was not finished; it is carried on");
    carryOnRecordedMove(self, move);
  }
}

bool baseConnection::touchesRunningMove(const std::string& path) const {
  for (const RecordedMove& move : MoveJournal::shared().movesOf(*this)) {
    for (const std::string* end : {&move.src, &move.dst}) {
      if (isAtOrInside(path, *end) || isAtOrInside(*end, path)) return true;
    }
  }
  return false;
}

bool baseConnection::isInsideRunningMove(const std::string& path) const {
  for (const RecordedMove& move : MoveJournal::shared().movesOf(*this)) {
    if (isAtOrInside(path, move.src) || isAtOrInside(path, move.dst)) return true;
  }
  return false;
}

std::string baseConnection::pathAfterRunningMoves(const std::string& path) const {
  for (const RecordedMove& move : MoveJournal::shared().movesOf(*this)) {
    if (auto moved = rebased(path, move.src, move.dst)) return *moved;
  }
  return path;
}

}  // namespace korimo

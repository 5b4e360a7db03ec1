// The engine's side of the moves that outlive their request (MoveJournal.h,
// RunningMove.h): resuming the recorded ones at start, and the questions the
// other operations ask about the running ones.
//
// Locks: none of the connection's; the journal's leaf lock for each look.
#include <algorithm>

#include "engine/moves/MoveJournal.h"
#include "engine/moves/RunningMove.h"
#include "engine/baseConnection.h"

namespace korimo {

Result<std::optional<MovePlan>> baseConnection::remoteMovePlan(const std::string&, const std::string&) {
  return std::optional<MovePlan>();
}

Result<std::shared_ptr<fileAttributes>> baseConnection::remoteMoveAsPlanned(RunningMove& move) {
  auto moved = remoteMoveItem(move.record().rs, move.record().rd);
  if (moved) return moved;
  // Without a plan of its own a backend's move is one step: unless its
  // error says it is moving the item back, a failure left it where it was.
  Error error = moved.error();
  if (!error.userInfo.contains(moveGoingBackKey)) error.userInfo[moveNothingMovedKey] = "1";
  return error;
}

Status baseConnection::remoteCreateFolderMarker(const std::string& path) {
  auto created = remoteCreateDirectory(path, std::nullopt);
  if (!created) return created.error();
  return {};
}

void baseConnection::resumeRecordedMoves() {
  std::shared_ptr<baseConnection> self = weak_from_this().lock();
  if (!self || movesResumed_.exchange(true)) return;
  RunningMove::resume(self);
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

bool baseConnection::uploadReplacedByRunningMove(const std::string& localFile) const {
  for (const RecordedMove& move : MoveJournal::shared().movesOf(*this)) {
    if (!move.back && std::find(move.replaced.begin(), move.replaced.end(), localFile) != move.replaced.end()) {
      return true;
    }
  }
  return false;
}

std::optional<RecordedMove> baseConnection::runningMoveLeaving(const std::string& path) const {
  for (const RecordedMove& move : MoveJournal::shared().movesOf(*this)) {
    if (isAtOrInside(path, move.src)) return move;
  }
  return std::nullopt;
}

std::pair<std::string, std::optional<std::string>> baseConnection::pathAfterRunningMoves(
    const std::string& path, const std::optional<std::string>& encryptedPath, const std::string& localFile) const {
  for (const RecordedMove& move : MoveJournal::shared().movesOf(*this)) {
    // Only a pending upload the move took along follows it; one written at
    // the old name later is a new item there.
    if (std::find(move.uploads.begin(), move.uploads.end(), localFile) == move.uploads.end()) continue;
    auto moved = rebased(path, move.src, move.dst);
    if (!moved) continue;
    std::optional<std::string> encrypted = encryptedPath;
    if (encrypted) {
      if (auto e = rebased(*encrypted, move.rs, move.rd)) encrypted = e;
    }
    return {*moved, encrypted};
  }
  return {path, encryptedPath};
}

}  // namespace korimo

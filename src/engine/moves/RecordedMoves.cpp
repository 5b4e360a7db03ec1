// The engine's side of the moves that outlive their request (MoveJournal.h,
// RunningMove.h): resuming the recorded ones at start, and the questions the
// other operations ask about the running ones.
//
// Locks: none of the connection's; the journal's leaf lock for each look.
#include <algorithm>

#include "engine/moves/MoveJournal.h"
#include "engine/moves/RunningMove.h"
#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Constants.h"
#include "foundation/Log.h"

namespace korimo {

Result<std::optional<MovePlan>> baseConnection::remoteMovePlan(const std::string&, const std::string&) {
  return std::optional<MovePlan>();
}

Result<std::optional<MovePlan>> baseConnection::remoteMoveKeys(const std::string& rs, const std::string& rd) {
  return remoteMovePlan(rs, rd);
}

MoveAttemptResult baseConnection::remoteMoveAsPlanned(RunningMove& move) {
  auto moved = remoteMoveItem(move.record().rs, move.record().rd);
  if (moved) return MoveAttemptResult::done(moved.value());
  // Without a plan of its own a backend's move is one step: a failure left
  // the item where it was.
  return MoveAttemptResult::failed(MoveAttemptOutcome::nothingMoved, moved.error());
}

Result<std::shared_ptr<fileAttributes>> baseConnection::moveItemForJob(const std::string& rs, const std::string& rd,
                                                                      const std::string& src, const std::string& dst,
                                                                      bool folder) {
  std::shared_ptr<baseConnection> self = weak_from_this().lock();
  auto plan = remoteMovePlan(rs, rd);
  if (!plan) return plan.error();
  if (!plan.value() || !self) return remoteMoveItem(rs, rd);
  RecordedMove record;
  record.className = className();
  record.options = options();
  record.src = src;
  record.dst = dst;
  record.rs = rs;
  record.rd = rd;
  record.folder = folder;
  record.plan = std::move(plan).value();
  return RunningMove::runStep(self, std::move(record));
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
  return MoveJournal::shared().holdsPath(*this, path, false);
}

void baseConnection::takeBackMovedItems(const std::string& from, const std::string& to, const std::string& fromRemote,
                                        const std::string& toRemote, const std::vector<std::string>& localFiles) {
  synchronizedOn(cachedFiles, [&] {
    auto& map = cachedFiles.entries;
    std::vector<std::string> filed;
    for (const auto& [key, entry] : map) {
      if (entry && isAtOrInside(key, from) &&
          std::find(localFiles.begin(), localFiles.end(), entry->localUrl()) != localFiles.end()) {
        filed.push_back(key);
      }
    }
    for (const std::string& key : filed) {
      const std::shared_ptr<cacheObj> entry = map[key];
      const std::string back = rebased(key, from, to).value_or(key);
      if (map.count(back) && map[back]) {
        // A new file took the old name meanwhile: the moved one stays
        // where it is rather than replace it.
        writeLog("moved back, but " + back + " is in use; changes kept for " + key);
        continue;
      }
      map.erase(key);
      entry->setUnencryptedPath(back);
      if (std::optional<std::string> remote = entry->encryptedPath()) {
        entry->setEncryptedPath(rebased(*remote, fromRemote, toRemote).value_or(*remote));
      }
      map[back] = entry;
      if (const cacheObjState state = entry->state();
          state == cacheObjState::writeInProgress || state == cacheObjState::uploadError) scheduleUpload(key, back, uploadDelay);
    }
  });
  const bool hadCipher = synchronizedOn(encryptorPathMap, [&] {
    const bool data = moveEncryptorEntries(true, from, to);
    const bool names = moveEncryptorEntries(false, from, to);
    return data || names;
  });
  if (hadCipher) moveSavedFolderPassword(from, to);
}

bool baseConnection::waitOutRunningMoves(const std::string& path) const {
  return MoveJournal::shared().waitUntilFree(*this, path);
}

bool baseConnection::isInsideRunningMove(const std::string& path) const {
  return MoveJournal::shared().holdsPath(*this, path, true);
}

bool baseConnection::uploadReplacedByRunningMove(const std::string& localFile) const {
  return MoveJournal::shared().anyMoveOf(*this, [&](const RecordedMove& move) {
    return !move.back && std::find(move.replaced.begin(), move.replaced.end(), localFile) != move.replaced.end();
  });
}

std::optional<RecordedMove> baseConnection::runningMoveLeaving(const std::string& path) const {
  std::optional<RecordedMove> leaving;
  MoveJournal::shared().anyMoveOf(*this, [&](const RecordedMove& move) {
    if (!isAtOrInside(path, move.src)) return false;
    // What the caller needs, without the plan.
    RecordedMove found;
    found.id = move.id;
    found.src = move.src;
    found.dst = move.dst;
    found.rs = move.rs;
    found.rd = move.rd;
    found.folder = move.folder;
    found.back = move.back;
    leaving = std::move(found);
    return true;
  });
  return leaving;
}

std::pair<std::string, std::optional<std::string>> baseConnection::pathAfterRunningMoves(
    const std::string& path, const std::optional<std::string>& encryptedPath, const std::string& localFile) const {
  // Only a pending upload a move took along follows it; one written at the
  // old name later is a new item there. Moves that took it along one after
  // the other (an earlier one not ended when a later one began, after a
  // restart) are followed in the order they began; so is a move carried on
  // at this start that ended before this upload was restored.
  std::pair<std::string, std::optional<std::string>> after{path, encryptedPath};
  MoveJournal::shared().anyMoveOf(*this, [&](const RecordedMove& move) {
    if (std::find(move.uploads.begin(), move.uploads.end(), localFile) == move.uploads.end()) return false;
    auto moved = rebased(after.first, move.src, move.dst);
    if (!moved) return false;
    after.first = *moved;
    if (after.second) {
      if (auto e = rebased(*after.second, move.rs, move.rd)) after.second = e;
    }
    return false;
  }, true);
  return after;
}

}  // namespace korimo

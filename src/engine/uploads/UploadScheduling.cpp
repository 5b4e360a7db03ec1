// The upload debounce and the upload pump. Every write, create, truncation
// or open for writing moves the file's due time; once a second the pump
// starts the due uploads whose files are still waiting, the longest due
// first, leaves them due for the next pass while the upload queue is busy,
// postpones them while an earlier upload of the same object is still
// running, and forgets paths whose files left the write cycle.
//
// Locks: cachedFiles for the lookups, the start decision and the storing of
// a scheduled file's record, waitingUploads for the due times (lock order:
// docs/locking.md); the end handler of an upload takes cachedFiles alone
// for a look at uploadsOnTheWire. Badge messages go out with neither held.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>

#include "engine/ConnectionRegistry.h"
#include "engine/cache/IgnoredPaths.h"
#include "engine/PathBadges.h"
#include "engine/baseConnection.h"
#include "engine/CacheConstants.h"
#include "engine/uploads/UploadJob.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Constants.h"
#include "foundation/Log.h"
#include "foundation/OwnFile.h"
#include "foundation/NotLoggedIn.h"
#include "foundation/PathHelpers.h"

namespace korimo {

namespace {

// After each attempt of the upload `end` of a file made here: whether its
// object may exist on the service now. An attempt that ended before it was
// on the wire (stopped while it waited for its turn) sent nothing, and one
// refused for want of a login stored nothing; any other may have stored the
// object, and so may an upload stopped midway. As long as none may have,
// the file stays "only here" (the upload's start cleared the mark), so that
// removing or renaming it needs nothing from the service while the login
// is refused. The mark is read only once the upload has stopped
// (RemoveItem.cpp, the write-cache check of a move).
void noteWhatTheAttemptStored(baseConnection& c, UploadEnd& end, const std::optional<Error>& error,
                              std::atomic<bool>& mayHaveStored) {
  const bool wasOnTheWire =
      synchronizedOn(c.cachedFiles, [&] { return c.uploadsOnTheWire.count(end.remotePath) != 0; });
  const bool sentNothing = error && (!wasOnTheWire || isNotLoggedIn(*error));
  if (!sentNothing) mayHaveStored.store(true);
  // A failed attempt that may have stored the object leaves the next one
  // no version to go by: what is there now may be its own. One whose
  // condition was not met stored nothing.
  if (error && !sentNothing && !uploadMetAnotherVersion(*error)) {
    std::lock_guard hold(end.mu);
    end.base = UploadBase{};
  }
  if (!mayHaveStored.load()) end.entry->setOnlyHere(true);
}

// The name of an encrypted folder's marker file, always uploaded at once.
constexpr const char* markerName = ".VQEncrypted";

// A whole number of milliseconds in [0, 900) as seconds.
double uploadJitter() {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> ms(0, 899);
  return ms(generator) * 0.001;
}

Time afterSeconds(double seconds) {
  return Clock::shared().now() + std::chrono::duration_cast<Time::duration>(Seconds(seconds));
}

}  // namespace

void baseConnection::scheduleUpload(const std::string& path, const std::optional<std::string>& newPath,
                                    std::optional<double> delay, bool storeRecord) {
  const std::string& key = newPath ? *newPath : path;
  std::shared_ptr<cacheObj> entry = cachedFile(key);
  if (!entry) {
    writeLog("Failed scheduleUpload for path " + key);
    return;
  }
  if (isIgnoredPath(key, noAppleDouble())) {
    // A pending file moved to a name that is never uploaded is abandoned.
    if (newPath && !isIgnoredPath(path, noAppleDouble())) entry->removeUpload(shared_from_this());
    return;
  }

  const std::string name = lastPathComponent(key);
  const std::optional<std::uint64_t> size = localFileSize(entry->localUrl());
  double wait;
  if (delay) {
    wait = *delay;
  } else {
    const bool lowPriority = name.starts_with(".") || (size && *size == 0);
    wait = uploadDelay * (lowPriority ? 4 : 1) + uploadJitter();
  }
  if (name == markerName) wait = 0;

  bool hadDueTime = false;
  bool movedFromPath = false;
  synchronizedOn(waitingUploads, [&] {
    hadDueTime = waitingUploads.entries.count(path) != 0;
    if (newPath && hadDueTime) {
      waitingUploads.entries.erase(path);
      movedFromPath = true;
    }
    waitingUploads.entries[key] = afterSeconds(wait);
  });
  if (movedFromPath) pathBadges().delWaitPath(mountPath(), path);
  // A file entering its quiet period is pending from now on: the status
  // menu counts it.
  if (!hadDueTime || newPath) postUploadsDidChange();
  // A write, truncation or create saved the record before it changed
  // anything; a failure here (a renamed file on a full disk) is logged and
  // leaves the saved record under the old name until a later change saves
  // it again. Only while the entry still holds the path: a removal that
  // dropped it meanwhile (an upload stopped by it schedules its file again)
  // must not get its record back, or the next start would upload the
  // removed file.
  if (storeRecord && (newPath || !entry->uploadRecorded())) {
    synchronizedOn(cachedFiles, [&] {
      auto found = cachedFiles.entries.find(key);
      if (found != cachedFiles.entries.end() && found->second == entry) {
        (void)entry->storeUpload(shared_from_this(), key);
      }
    });
  }
  pathBadges().addWaitPath(mountPath(), key);
}

void baseConnection::pumpWaitingUploads() {
  std::vector<std::pair<std::string, Time>> due;
  const Time now = Clock::shared().now();
  synchronizedOn(waitingUploads, [&] {
    for (const auto& [path, when] : waitingUploads.entries) {
      if (when <= now) due.emplace_back(path, when);
    }
  });
  // The longest waiting go first, so that a busy queue delays none for long.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& [path, when] : due) {
    // The start condition, decided under the cachedFiles lock. A file that
    // only waits for a free place in the queue stays due: the next pass
    // starts it as soon as a place is free, not 5 s later.
    enum class Decision { drop, postpone, stayDue, queueFull, start };
    const Decision decision = synchronizedOn(cachedFiles, [&] {
      auto found = cachedFiles.entries.find(path);
      if (found == cachedFiles.entries.end() || !found->second ||
          found->second->state() != cacheObjState::writeInProgress) {
        return Decision::drop;
      }
      const std::shared_ptr<cacheObj>& entry = found->second;
      if (entry->writeDelayed()) return Decision::postpone;
      // Below a folder still being moved, the move's copies could land over
      // it: it goes once the move has ended.
      if (isInsideRunningMove(path)) return Decision::postpone;
      // An earlier upload of the same object (of a file removed or replaced
      // meanwhile) may still land: this one goes after it.
      if (uploadsOnTheWire.count(entry->encryptedPath().value_or(path)) != 0) return Decision::postpone;
      if (uploadQueue->operationCount() > static_cast<std::size_t>(maxConcurrentTransfers - 1)) {
        return Decision::queueFull;
      }
      const std::optional<std::uint64_t> size = localFileSize(entry->localUrl());
      const std::string name = lastPathComponent(path);
      if (size && *size != 0 && (!name.starts_with(".") || name == markerName)) return Decision::start;
      return uploadQueue->operationCount() == 0 ? Decision::start : Decision::stayDue;
    });
    switch (decision) {
      case Decision::drop: {
        bool removed = synchronizedOn(waitingUploads, [&] {
          auto it = waitingUploads.entries.find(path);
          // Only the due time this pass saw: a new one set meanwhile stays.
          if (it == waitingUploads.entries.end() || it->second != when) return false;
          waitingUploads.entries.erase(it);
          return true;
        });
        if (removed) {
          pathBadges().delWaitPath(mountPath(), path);
          postUploadsDidChange();
        }
        break;
      }
      case Decision::postpone:
        synchronizedOn(waitingUploads, [&] { waitingUploads.entries[path] = afterSeconds(uploadDelay + uploadJitter()); });
        break;
      case Decision::stayDue:
        break;
      case Decision::queueFull:
        // Every later file would wait for a place too: they are looked at
        // in the next pass, which the longest waiting lead again.
        return;
      case Decision::start:
        startUpload(path);
        break;
    }
  }
}

void baseConnection::startUpload(const std::string& path) {
  pathBadges().delErrorPath(mountPath(), path);
  bool onlyHereBefore = false;
  bool held = false;
  std::shared_ptr<cacheObj> entry = synchronizedOn(cachedFiles, [&]() -> std::shared_ptr<cacheObj> {
    auto found = cachedFiles.entries.find(path);
    if (found == cachedFiles.entries.end() || !found->second ||
        found->second->state() != cacheObjState::writeInProgress) {
      return nullptr;
    }
    // Held since the pass decided (a write, or a removal that must find no
    // upload starting once it has looked): it stays due.
    if (found->second->writeDelayed()) {
      held = true;
      return nullptr;
    }
    onlyHereBefore = found->second->onlyHere();
    found->second->setState(cacheObjState::uploadInProgress);
    return found->second;
  });
  if (held) {
    synchronizedOn(waitingUploads, [&] { waitingUploads.entries[path] = afterSeconds(uploadDelay + uploadJitter()); });
    return;
  }
  // The upload badge comes before the waiting one goes (it outranks it):
  // the file manager sees the file go from waiting to uploading directly.
  if (entry) pathBadges().addUploadPath(mountPath(), path);
  pathBadges().delWaitPath(mountPath(), path);
  waitingUploads.remove(path);
  if (!entry) return;

  auto end = std::make_shared<UploadEnd>();
  end->connection = weak_from_this();
  end->entry = entry;
  end->remotePath = entry->encryptedPath().value_or(path);
  end->path = path;
  // Only an upload a folder move carried goes by its base: elsewhere the
  // volume's own renames and removals may still be on their way to the
  // service, and their objects are no other client's.
  const bool carried = synchronizedOn(cachedFiles, [&] { return uploadsCarriedByMoves.count(entry->localUrl()) != 0; });
  if (carried) end->base = uploadBaseOf(*entry, onlyHereBefore, end->remotePath, path);
  {
    std::weak_ptr<UploadEnd> weakEnd = end;
    auto mayHaveStored = std::make_shared<std::atomic<bool>>(!onlyHereBefore);
    std::lock_guard hold(end->mu);
    end->handler = [weakEnd, mayHaveStored](std::optional<Error> error, bool completed) {
      auto self = weakEnd.lock();
      if (!self) return;
      if (auto c = self->connection.lock()) noteWhatTheAttemptStored(*c, *self, error, *mayHaveStored);
      uploadEnded(self, std::move(error), completed);
    };
  }
  addToKnownList(shared_from_this());
  postUploadsDidChange();
  enqueueUpload(shared_from_this(), end);
}

}  // namespace korimo

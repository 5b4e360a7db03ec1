// The uploads below a folder sent before a folder job: a job converts the
// objects as the service holds them, so a local change still waiting to be
// uploaded goes first, in the form the folder has before the job.
//
// Locks: cachedFiles for each look at the entries (never held across the
// wait); the wait is on transfersChanged, which every end of an upload
// attempt notifies.
#include <chrono>

#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Log.h"

namespace korimo {

namespace {

// How long one round of the wait lasts before the entries are looked at
// again (a notify ends it sooner).
constexpr std::chrono::seconds waitRound{1};

bool isAtOrBelow(const std::string& path, const std::string& folder) {
  return path == folder || folder == "/" || path.starts_with(folder + "/");
}

// The entries at or below `folder` with a local change not uploaded yet.
struct PendingBelow {
  std::vector<std::string> waiting;   // due or not, not started
  std::vector<std::string> running;   // on the wire
  std::vector<std::string> stuck;     // failed for good, or waiting for a retry
};

}  // namespace

std::vector<std::string> baseConnection::sendUploadsBelow(const std::string& folder) {
  auto look = [&] {
    return synchronizedOn(cachedFiles, [&] {
      PendingBelow pending;
      for (const auto& [path, entry] : cachedFiles.entries) {
        if (!entry || !isAtOrBelow(path, folder)) continue;
        switch (entry->state()) {
          case cacheObjState::writeInProgress:
            (entry->waitingToRetry() ? pending.stuck : pending.waiting).push_back(path);
            break;
          case cacheObjState::uploadInProgress:
            (entry->waitingToRetry() ? pending.stuck : pending.running).push_back(path);
            break;
          case cacheObjState::uploadError:
            pending.stuck.push_back(path);
            break;
          default:
            break;
        }
      }
      return pending;
    });
  };
  PendingBelow pending = look();
  for (const std::string& path : pending.waiting) {
    writeLog("upload of " + path + " sent before the folder job on " + folder);
    startUpload(path);
  }
  for (;;) {
    pending = look();
    if (!pending.stuck.empty() || stopUploads.load()) break;
    if (pending.waiting.empty() && pending.running.empty()) return {};
    // A file still waiting was not started (its entry changed meanwhile):
    // it is started on the next round.
    for (const std::string& path : pending.waiting) startUpload(path);
    (void)transfersChanged.waitFor(waitRound, [&] { return stopUploads.load(); });
  }
  std::vector<std::string> left = pending.stuck;
  left.insert(left.end(), pending.waiting.begin(), pending.waiting.end());
  left.insert(left.end(), pending.running.begin(), pending.running.end());
  for (const std::string& path : left) writeLog("upload of " + path + " not sent before the folder job on " + folder);
  return left;
}

}  // namespace korimo

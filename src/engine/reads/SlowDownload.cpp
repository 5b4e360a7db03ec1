// The replacement of a download too slow to serve its reads within their
// time limit (CallDeadline.h): a transfer that trickles must not hold every
// later read of its file, so it leaves the cache and the next read starts a
// fresh one.
//
// Lock: the cachedFiles lock, for the removal only.
#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "foundation/CallDeadline.h"
#include "foundation/Log.h"

namespace korimo {

bool baseConnection::replaceSlowDownload(const std::string& path, const std::shared_ptr<cacheObj>& entry,
                                         std::int64_t missing, std::int64_t had, std::int64_t gained,
                                         double waited) {
  if (!entry || missing <= 0) return false;
  // Its turn has not come yet: the queue decides when it starts.
  if (entry->downloadQueued()) return false;
  // One yet to bring its first byte, or that started over meanwhile (its
  // file emptied), shows no pace to judge.
  if (had <= 0 || gained <= 0 || waited <= 0) return false;
  const double pace = static_cast<double>(gained) / waited;
  if (static_cast<double>(missing) <= pace * callTimeLimitOnClock()) return false;
  const bool replaced = synchronizedOn(cachedFiles, [&] {
    auto found = cachedFiles.entries.find(path);
    if (found == cachedFiles.entries.end() || found->second != entry) return false;
    if (entry->state() != cacheObjState::downloadInProgress) return false;
    cachedFiles.entries.erase(found);
    // The transfer ends at its next progress; its end finds the entry gone
    // and leaves the cache as it is.
    entry->setStopTransfer(true);
    return true;
  });
  if (replaced) {
    writeLog("download of " + path + " is too slow for its reads (" + std::to_string(gained) + " bytes in " +
             std::to_string(static_cast<long long>(waited)) + " s): the next read starts a new one");
  }
  return replaced;
}

}  // namespace korimo

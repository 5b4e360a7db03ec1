// Removing a file that is still open. The object goes from the remote side
// and the name from the volume at once, as for any removal; the open
// handles go on reading and writing the file's local copy, now kept open
// under the name the filesystem layer gave the removed file, until the last
// of them is closed. Nothing of it is uploaded, and its local copy loses its
// name in the cache or uploads folder at once, so that neither a pending
// upload nor the next start after a crash brings it back.
//
// Locks: removedOpenFiles alone, for each lookup or change; the local copy
// is settled with the locks of the read and removal paths. The download
// wait, the removal and the file calls hold no lock.
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "engine/baseConnection.h"
#include "engine/cache/DataFile.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Constants.h"
#include "foundation/Log.h"
#include "foundation/Unicode.h"

namespace korimo {

namespace {

// The complete local copy of `p` (remote path `r`), held open: the file with
// local changes, the idle cached copy, or the whole object downloaded now.
Result<std::shared_ptr<DataFile>> completeLocalCopy(baseConnection& c, const std::string& p, const std::string& r) {
  std::shared_ptr<cacheObj> entry = c.cachedFile(p);
  if (entry && (holdsLocalChanges(entry->state()) || entry->state() == cacheObjState::none)) {
    auto opened = DataFile::open(entry->localUrl());
    if (opened) return opened;
  }
  if (!entry || entry->state() != cacheObjState::downloadInProgress) entry = c.startDownload(p, r);
  if (!entry) return inputOutputError("No download of " + p + " could be started");
  if (entry->state() == cacheObjState::downloadInProgress) {
    auto file = DataFile::open(entry->localUrl());
    if (!file) return inputOutputError("The download file of " + p + " cannot be opened");
    const auto stop = [&c] { return c.stopDownloads.load(); };
    const auto end = entry->waitForLength(file.value(), std::numeric_limits<std::int64_t>::max(),
                                          transferWaitTimeout, stop);
    if (end != cacheObj::WaitEnd::ended) return inputOutputError("The download of " + p + " did not end");
  }
  // A failed download took its entry out of the cache.
  if (c.cachedFile(p) != entry || entry->state() == cacheObjState::downloadInProgress) {
    return inputOutputError("The download of " + p + " failed");
  }
  return DataFile::open(entry->localUrl());
}

}  // namespace

std::shared_ptr<DataFile> baseConnection::removedOpenFile(const std::string& keptPath) {
  return removedOpenFiles.get(keptPath);
}

bool baseConnection::dropRemovedOpenFile(const std::string& keptPath) {
  return synchronizedOn(removedOpenFiles, [&] { return removedOpenFiles.entries.erase(keptPath) > 0; });
}

Status baseConnection::removeOpenItem(const OptionalPath& path, const OptionalPath& keptPath) {
  if (!path || path->empty() || !keptPath || keptPath->empty()) return posixError(ENOENT);
  const std::string p = unicode::decomposed(*path).value_or(*path);
  const std::string kept = unicode::decomposed(*keptPath).value_or(*keptPath);

  // Removed before and removed again under its kept name: only the name
  // the content is kept under changes.
  const bool renamed = synchronizedOn(removedOpenFiles, [&] {
    auto found = removedOpenFiles.entries.find(p);
    if (found == removedOpenFiles.entries.end()) return false;
    std::shared_ptr<DataFile> content = found->second;
    removedOpenFiles.entries.erase(found);
    removedOpenFiles.entries[kept] = std::move(content);
    return true;
  });
  if (renamed) return {};
  if (isBeingEncryptedOrDecrypted(p)) return posixError(EROFS);

  std::string r = p;
  if (auto existing = realPathForLocalPath(p, false)) r = existing.value();
  Result<std::shared_ptr<DataFile>> copy = completeLocalCopy(*this, p, r);
  if (!copy) {
    writeLog("removal of open file " + p + " refused: no local copy (" + copy.error().localizedDescription() + ")");
    return copy.error();
  }
  Status removed = removeItem(p);
  if (!removed) return removed;
  ::unlink(copy.value()->path().c_str());
  removedOpenFiles.set(kept, copy.value());
  return {};
}

}  // namespace korimo

// The hourly sweep of a connection's file cache: an idle cached copy that
// nobody read for cachedFileMaxIdleTime leaves the cache, and its local file
// goes with it. Copies with local changes, downloads and names kept only
// locally are never swept.
//
// Locks: the cachedFiles lock is held for the snapshot and for each single
// drop, never across the whole sweep. The timer is paused by its handler
// while the sweep runs.
#include <cmath>
#include <utility>
#include <vector>

#include "engine/cache/IgnoredPaths.h"
#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Constants.h"

namespace korimo {

void baseConnection::sweepCachedFiles() {
  std::vector<std::pair<std::string, std::shared_ptr<cacheObj>>> snapshot;
  synchronizedOn(cachedFiles, [&] {
    snapshot.assign(cachedFiles.entries.begin(), cachedFiles.entries.end());
  });
  const bool skipAppleDouble = noAppleDouble();
  const Time now = Clock::shared().now();
  for (const auto& [path, entry] : snapshot) {
    if (!entry || entry->state() != cacheObjState::none) continue;
    if (isIgnoredPath(path, skipAppleDouble)) continue;
    if (std::abs(secondsBetween(entry->lastAccess(), now)) <= cachedFileMaxIdleTime) continue;
    synchronizedOn(cachedFiles, [&] {
      // Only the entry seen in the snapshot, and only while it is still idle
      // and unread: a read or a write since then keeps it.
      auto found = cachedFiles.entries.find(path);
      if (found == cachedFiles.entries.end() || found->second != entry) return;
      if (entry->state() != cacheObjState::none) return;
      if (std::abs(secondsBetween(entry->lastAccess(), Clock::shared().now())) <= cachedFileMaxIdleTime) return;
      updateCachedFileEntry(path, true);
    });
  }
}

}  // namespace korimo

/*
 * Lists the folder completely before deleting, so the iterator does not walk a directory that is
 * changing under it; an entry that cannot be removed is passed over and the others still go.
 */
#include "engine/cache/CacheFolderSweep.h"

#include <filesystem>
#include <vector>

#include "foundation/Log.h"

namespace korimo {

int sweepCacheFolder(const std::string& cacheFolder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> items;
  for (fs::directory_iterator it(cacheFolder, ec), end; !ec && it != end; it.increment(ec)) items.push_back(it->path());
  int removed = 0;
  for (const fs::path& item : items) {
    // On failure remove_all answers the largest uintmax_t, which is above 0, so the error is
    // tested as well. A subfolder with ten files counts as one.
    std::error_code removeError;
    // A link is removed itself, never followed.
    if (fs::remove_all(item, removeError) > 0 && !removeError) ++removed;
  }
  if (removed > 0) writeLog("removed " + std::to_string(removed) + " copies an earlier run left in the cache folder");
  return removed;
}

}  // namespace korimo

/*
 * Counts the paths that have a due time and whose cache entry is still being written, as a
 * momentary figure.
 */
#include "engine/uploads/QuietFiles.h"

#include <string>
#include <vector>

#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"

namespace korimo {

std::size_t filesInQuietPeriod(baseConnection& connection) {
  std::vector<std::string> due;
  synchronizedOn(connection.waitingUploads, [&] {
    for (const auto& [path, when] : connection.waitingUploads.entries) due.push_back(path);
  });
  if (due.empty()) return 0;
  return synchronizedOn(connection.cachedFiles, [&] {
    std::size_t quiet = 0;
    for (const auto& path : due) {
      // Between the two locks a path may have left the cache or its entry changed state, so the
      // copied list alone proves nothing.
      auto found = connection.cachedFiles.entries.find(path);
      if (found != connection.cachedFiles.entries.end() && found->second &&
          found->second->state() == cacheObjState::writeInProgress) {
        ++quiet;
      }
    }
    return quiet;
  });
}

}  // namespace korimo

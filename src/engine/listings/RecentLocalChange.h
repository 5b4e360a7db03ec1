// Entries this client made for files it changed, which a fresh listing of
// the service may not show yet: a listing read anew keeps such an entry for
// recentLocalChange seconds from the file's change, and a stale listing is
// not given back while it holds one.
#pragma once

#include <cmath>
#include <memory>

#include "foundation/Clock.h"
#include "foundation/FileAttributes.h"

namespace korimo {

// How long an entry made here for a changed file survives its absence from
// a fresh remote listing.
inline constexpr double recentLocalChange = 300.0;

// Whether `entry` is one made here for a file changed less than
// recentLocalChange seconds before `now` (or after it).
inline bool isRecentLocalChange(const std::shared_ptr<fileAttributes>& entry, Time now) {
  if (!dynamic_cast<abstractFileAttributes*>(entry.get()) || entry->isDirectory()) return false;
  auto date = entry->attributes().modificationDate;
  return date && std::fabs(secondsBetween(now, *date)) < recentLocalChange;
}

}  // namespace korimo

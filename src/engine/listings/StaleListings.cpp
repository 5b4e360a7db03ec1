// Giving back listings nobody asked for in a while. A listing stays in the
// cache after it expired: the next look reads it again (keeping the folder
// dates and the files changed here that the service does not list yet), and
// it answers while no login holds keys. One that has been expired for
// staleListingKeepTime and holds no recent change made here goes: after a
// walk of a large bucket the memory of its listings returns to the system
// instead of staying until the volume is unmounted. A folder asked for
// later is listed anew. A listing that shows a folder stays: the date each
// of its folders showed lives in it (the service keeps none), and a new
// listing made without it would show another.
//
// Locks: the folderContentCache lock for the map work (each listing's own
// monitor inside it, as everywhere); the listings are released after it.
#include <memory>
#include <vector>

#include "engine/baseConnection.h"
#include "engine/listings/RecentLocalChange.h"
#include "foundation/Clock.h"
#include "foundation/FolderContent.h"
#include "platform/memory/FreeMemory.h"

namespace korimo {

namespace {

// Seconds a listing stays cached after it expired: a listing of the
// service, which expires two minutes after it was read, goes five minutes
// after it was read.
constexpr double staleListingKeepTime = 180.0;

bool holdsRecentLocalChange(folderContent& listing, Time now) {
  for (const auto& [name, entry] : listing.content()) {
    if (isRecentLocalChange(entry, now)) return true;
  }
  return false;
}

bool showsAFolder(folderContent& listing) {
  for (const auto& [name, entry] : listing.content()) {
    if (entry && entry->isDirectory()) return true;
  }
  return false;
}

}  // namespace

void baseConnection::dropStaleListings() {
  std::vector<std::shared_ptr<folderContent>> released;
  synchronizedOn(folderContentCache, [&] {
    const Time now = Clock::shared().now();
    auto& listings = folderContentCache.entries;
    for (auto it = listings.begin(); it != listings.end();) {
      const bool reading = folderContentProgress.count(it->first) != 0;
      const bool stale = !it->second || (secondsBetween(it->second->expireDate(), now) >= staleListingKeepTime &&
                                         !holdsRecentLocalChange(*it->second, now) && !showsAFolder(*it->second));
      if (stale && !reading) {
        released.push_back(std::move(it->second));
        it = listings.erase(it);
      } else {
        ++it;
      }
    }
  });
  if (released.empty()) return;
  released.clear();
  platform::giveBackFreeMemory();
}

}  // namespace korimo

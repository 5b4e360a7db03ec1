// What a listing held here answers once it expired: the listing is loaded
// anew, and meanwhile the held one answers, so that a slow or stopped
// service does not hold questions this client can answer itself. A name
// the held listing shows answers from it at once (a fresh load starts in
// the background); a folder's names wait for the fresh listing only
// briefly (heldListingWait), then come from the held one with this client's
// own pending files. A name the held listing lacks is never answered
// "absent" from it: that waits for the fresh listing (listedAttributes in
// FolderListing.cpp), so that ENOENT always comes from the service.
//
// Locks: the folderContentCache lock for the claim of the load only; the
// load runs on fuseTimeoutQueue and clears its own mark (loadFolderContent).
#include <algorithm>
#include <memory>
#include <string>

#include "engine/baseConnection.h"
#include "foundation/CallDeadline.h"
#include "foundation/ListingProgress.h"
#include "foundation/Log.h"

namespace korimo {

namespace {

// Seconds of real time a folder's names wait for a fresh listing when one
// is held here.
constexpr double heldListingWait = 1.0;

}  // namespace

void baseConnection::refreshListingInBackground(const std::string& path) {
  auto progress = std::make_shared<ListingProgress>();
  const bool claimed = synchronizedOn(folderContentCache, [&] {
    if (std::find(folderContentLoading.begin(), folderContentLoading.end(), path) != folderContentLoading.end()) {
      return false;  // a load of it is under way
    }
    folderContentLoading.push_back(path);
    folderContentProgress[path] = progress;
    return true;
  });
  if (!claimed) return;
  std::weak_ptr<baseConnection> weak = weak_from_this();
  fuseTimeoutQueue->addOperation([weak, path, progress] {
    if (auto self = weak.lock()) {
      ListingProgressScope scope(progress);
      (void)self->loadFolderContent(path);
    }
    progress->end();
  });
}

Result<std::shared_ptr<folderContent>> baseConnection::heldOrFreshListing(const std::string& path) {
  const std::shared_ptr<folderContent> held = folderContentCache.get(path);
  if (!held || !held->isExpired()) return loadFolderContentWithTimeout(path);
  Result<std::shared_ptr<folderContent>> fresh = [&] {
    CallDeadlineScope brief(secondsFromNow(heldListingWait * Clock::shared().scale()));
    return loadFolderContentWithTimeout(path);
  }();
  if (fresh) return fresh;
  // The load goes on and replaces the held listing when it comes.
  writeLog("listing of " + path + " answered from the one held here (" + fresh.error().localizedDescription() + ")");
  return held;
}

}  // namespace korimo

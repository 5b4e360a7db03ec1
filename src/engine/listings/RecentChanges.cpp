// Changes made here against the listings read meanwhile. A listing is read
// page by page, for seconds on a big folder; an upload that is answered, a
// file created or removed, while the pages come in may or may not be in
// what the listing read. Such a listing must not undo the change: every
// change is kept, with the step of listingSequence at which it was made,
// while a listing that began before it is under way, and each
// listing that began before shows the change for that name, whatever it
// read (a file just uploaded keeps its ETag and size, a file just removed
// stays away).
//
// All of it runs under the folderContentCache lock, which the callers hold.
#include "engine/baseConnection.h"
#include "foundation/PathHelpers.h"

namespace korimo {

namespace {

std::string childPrefix(const std::string& folder) { return folder == "/" ? std::string("/") : folder + "/"; }

}  // namespace

void baseConnection::noteRecentChange(const std::string& path, std::shared_ptr<fileAttributes> attributes) {
  if (path.empty() || path.front() != '/') return;
  // No listing under way: every later one shows the change.
  if (listingsUnderWay.empty()) return;
  const std::uint64_t at = ++listingSequence;
  if (!attributes) {
    // What lay below a removed folder went with it.
    const std::string prefix = childPrefix(path);
    for (auto it = recentChanges.lower_bound(prefix); it != recentChanges.end() && it->first.starts_with(prefix);) {
      it = recentChanges.erase(it);
    }
  }
  if (path == "/") return;
  recentChanges[path] = RecentChange{std::move(attributes), at};
}

std::uint64_t baseConnection::beginListingRead() {
  const std::uint64_t began = ++listingSequence;
  listingsUnderWay.insert(began);
  return began;
}

void baseConnection::endListingRead(std::uint64_t began) {
  auto it = listingsUnderWay.find(began);
  if (it != listingsUnderWay.end()) listingsUnderWay.erase(it);
  // A change older than every listing under way is in the cached listings
  // (or in no listing yet, whose next read shows the store with it).
  if (listingsUnderWay.empty()) {
    recentChanges.clear();
    return;
  }
  const std::uint64_t oldest = *listingsUnderWay.begin();
  for (auto change = recentChanges.begin(); change != recentChanges.end();) {
    change = change->second.at <= oldest ? recentChanges.erase(change) : std::next(change);
  }
}

void baseConnection::applyRecentChanges(const std::string& folder, folderContent& listing, std::uint64_t began) {
  const std::string prefix = childPrefix(folder);
  for (auto it = recentChanges.lower_bound(prefix); it != recentChanges.end() && it->first.starts_with(prefix);) {
    const std::string& path = it->first;
    if (path.size() == prefix.size() || path.find('/', prefix.size()) != std::string::npos) {
      ++it;  // further down: another folder's item
      continue;
    }
    const RecentChange& change = it->second;
    if (change.at <= began) {
      // The listing began after the change: it shows the store as it is.
      it = recentChanges.erase(it);
      continue;
    }
    const std::string name = lastPathComponent(path);
    if (change.attributes) {
      listing.setEntry(name, change.attributes);
    } else {
      listing.removeEntry(name);
    }
    ++it;
  }
}

bool baseConnection::changedSince(const std::string& path, std::uint64_t began) const {
  auto it = recentChanges.find(path);
  return it != recentChanges.end() && it->second.at > began;
}

}  // namespace korimo

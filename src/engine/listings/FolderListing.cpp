// Folder listings: the listing cache, its loads (one at a time per folder,
// on fuseTimeoutQueue, waited for as long as pages keep arriving: each page
// is progress of the call that waits, CallDeadline.h) and the
// names a folder shows, which add the files that so far exist only in the
// local cache.
//
// The folderContentCache lock is held only for map and loading-list work,
// never across a remote call or a wait; the cachedFiles lock only for a
// snapshot.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/cache/IgnoredPaths.h"
#include "engine/baseConnection.h"
#include "engine/CacheConstants.h"
#include "engine/cache/cacheObj.h"
#include "engine/listings/RecentLocalChange.h"
#include "foundation/CallDeadline.h"
#include "foundation/NotLoggedIn.h"
#include "foundation/Constants.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "foundation/RankedMutex.h"
#include "foundation/Unicode.h"

namespace korimo {

namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds clockSpan(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(seconds));
}

// Whether a name can stand for one item of a folder. Listings from outside
// may hold anything; "", ".", "..", and names with "/" or NUL would make
// other paths (or none) out of a folder and its entry.
bool isListableName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The service keeps no date for a folder: its parent's listing makes one up
// (the default modification date of the moment). A new listing of the parent
// keeps the date each folder showed so far, so that a folder's time moves
// only with a change made or seen here (which stamps it), not with every
// listing.
void keepFolderDates(folderContent& old, folderContent& fresh) {
  for (const auto& [name, before] : old.content()) {
    if (!before || !before->isDirectory()) continue;
    std::shared_ptr<fileAttributes> now = fresh.entry(name);
    if (!now || now == before || !now->isDirectory()) continue;
    if (std::optional<Time> date = before->attributes().modificationDate) now->setModificationDate(*date);
  }
}

// Results handed from the load on fuseTimeoutQueue to the waiting caller.
struct LoadWait {
  RankedMutex mu{lockRank::leaf, "a listing wait mu"};
  // protects the following
  bool done = false;
  std::shared_ptr<folderContent> content;
  std::optional<Error> error;
};

// Runs `done` when it goes out of scope.
template <class Done>
class AtExit {
 public:
  explicit AtExit(Done done) : done_(std::move(done)) {}
  ~AtExit() { done_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  Done done_;
};

// Claims the load of the folder `path` for the caller, whose load is
// `progress`, or waits for the thread that has it while its load keeps
// receiving pages (each one progress of the call this wait serves). EIO
// when that load stalls, or when the call's deadline comes first.
Status claimFolderLoad(baseConnection& connection, const std::string& path,
                       const std::shared_ptr<ListingProgress>& progress) {
  Time lastOtherPage = progress->last();
  for (;;) {
    std::shared_ptr<ListingProgress> other;
    bool claimed = synchronizedOn(connection.folderContentCache, [&] {
      if (std::find(connection.folderContentLoading.begin(), connection.folderContentLoading.end(), path) !=
          connection.folderContentLoading.end()) {
        auto it = connection.folderContentProgress.find(path);
        if (it != connection.folderContentProgress.end()) other = it->second;
        return false;
      }
      connection.folderContentLoading.push_back(path);
      connection.folderContentProgress[path] = progress;
      return true;
    });
    if (claimed) return {};
    if (other && other->last() > lastOtherPage) {
      lastOtherPage = other->last();
      ListingProgress::notePage();  // a load waiting for this one is not stalled either
      noteCallProgress();
    }
    // No longer than the call this wait serves may take, either.
    const Time stalledAt = boundedByCallDeadline(
        lastOtherPage + std::chrono::duration_cast<Time::duration>(clockSpan(listingStallTimeout)));
    if (Clock::shared().now() >= stalledAt) return posixError(EIO);
    // Until the other load receives a page or ends, or the stall deadline.
    const std::shared_ptr<ListingProgress>& watched = other ? other : progress;
    watched->changes().waitUntil(stalledAt, [&] { return watched->ended() || watched->last() > lastOtherPage; });
  }
}

// Waits for the queued load behind `wait` while pages arrive: each page (a
// beat of `progress`, which wakes the wait) moves the deadline, the call's
// too. False when the load stalled.
bool waitWhilePagesArrive(LoadWait& wait, ListingProgress& progress) {
  const auto done = [&] {
    std::lock_guard g(wait.mu);
    return wait.done;
  };
  Time lastPage = progress.last();
  for (;;) {
    const Time stalledAt =
        boundedByCallDeadline(lastPage + std::chrono::duration_cast<Time::duration>(clockSpan(listingStallTimeout)));
    progress.changes().waitUntil(stalledAt, [&] { return done() || progress.last() > lastPage; });
    if (done()) return true;
    if (progress.last() > lastPage && Clock::shared().now() < stalledAt) {
      lastPage = progress.last();
      ListingProgress::notePage();  // passed on to a load that waits for this one
      noteCallProgress();
      continue;
    }
    return false;
  }
}

// What the ended load handed over.
Result<std::shared_ptr<folderContent>> loadOutcome(LoadWait& wait) {
  std::lock_guard g(wait.mu);
  if (wait.error) return *wait.error;
  if (!wait.content) return posixError(EIO);
  return wait.content;
}

}  // namespace

Result<std::vector<std::string>> baseConnection::contentsOfDirectory(const OptionalPath& path) {
  bool complete = true;
  return folderContents(path, complete);
}

Result<std::vector<std::string>> baseConnection::folderContents(const OptionalPath& path, bool& complete) {
  complete = true;
  if (!path || path->empty()) return posixError(ENOENT);
  const std::string p = unicode::decomposed(*path).value_or(*path);
  auto real = realPathForLocalPath(p);
  if (!real) return real.error();
  const std::string r = real.value();

  auto attributes = attributesOfItem(p, nullptr);
  if (!attributes) return attributes.error();
  if (!attributes->type) return posixError(EIO);
  if (*attributes->type != FileType::directory) return posixError(ENOTDIR);

  // A folder with no listing held here that holds files of this client not
  // uploaded yet (after a restart, say) waits for the service only for the
  // stall limit in all, however its pages keep coming: then its own files
  // answer, and the listing goes on loading for the next call. What is
  // answered thus is not kept as the folder's listing, so no name is ever
  // found absent from it.
  if (!folderContentCache.get(r)) {
    if (std::vector<std::string> known = folderEntryNames(p, r, nullptr); !known.empty()) {
      auto fresh = [&] {
        CallDeadlineScope bounded(secondsFromNow(callTimeLimitOnClock()));
        return loadFolderContentWithTimeout(r);
      }();
      if (fresh) return folderEntryNames(p, r, fresh.value());
      const bool loading = synchronizedOn(folderContentCache, [&] {
        return std::find(folderContentLoading.begin(), folderContentLoading.end(), r) != folderContentLoading.end();
      });
      // Never an empty list: that would pass for an empty folder.
      std::vector<std::string> still = folderEntryNames(p, r, nullptr);
      if (!loading || still.empty()) return fresh.error();
      writeLog("listing of " + r + " answered with the files of this client while the service's listing loads");
      complete = false;
      return still;
    }
  }
  auto content = heldOrFreshListing(r);
  if (!content) return content.error();
  return folderEntryNames(p, r, content.value());
}

std::shared_ptr<folderContent> baseConnection::cachedFolderContent(const std::string& path) {
  return folderContentCache.get(path);
}

std::shared_ptr<fileAttributes> baseConnection::listedAttributes(const std::string& path,
                                                                 bool reloadIfExpired, Error* error,
                                                                 const AttributesKind& kind) {
  auto accepts = [&](fileAttributes& entry) { return !kind || kind(entry); };
  if (path.empty() || path == "/") return accepts(*rootAttribute) ? rootAttribute : nullptr;

  const std::string parent = deletingLastPathComponent(path);
  const std::string name = lastPathComponent(path);

  std::shared_ptr<folderContent> listing = folderContentCache.get(parent);
  bool load = false;
  Error parentError;
  if (!listing) {
    // A path below a folder that its own parent does not list is never
    // loaded.
    if (!listedAttributes(parent, false, &parentError)) return nullptr;
    load = true;
  } else if (reloadIfExpired && listing->isExpired()) {
    // A name the expired listing shows answers from it at once, and a
    // fresh listing comes in the background (HeldListings.cpp); one it
    // lacks waits for the fresh listing.
    if (std::shared_ptr<fileAttributes> held = listing->entry(name); held && accepts(*held)) {
      refreshListingInBackground(parent);
      return held;
    }
    load = true;
  }
  if (load) {
    if (error && parentError.isSet()) {
      *error = parentError;
      return nullptr;
    }
    auto loaded = loadFolderContentWithTimeout(parent);
    if (!loaded) {
      if (error) *error = loaded.error();
      return nullptr;
    }
    listing = loaded.value();
  }

  std::shared_ptr<fileAttributes> entry = listing ? listing->entry(name) : nullptr;
  if (!entry) return nullptr;
  if (accepts(*entry)) return entry;
  if (error && !error->isSet()) *error = posixError(ENOENT);
  return nullptr;
}

Result<std::shared_ptr<folderContent>> baseConnection::loadFolderContentWithTimeout(const std::string& path) {
  const auto progress = std::make_shared<ListingProgress>();
  if (Status claimed = claimFolderLoad(*this, path, progress); !claimed) return claimed.error();
  progress->beat();

  // The load runs on fuseTimeoutQueue and hands its result over in `wait`.
  auto wait = std::make_shared<LoadWait>();
  std::weak_ptr<baseConnection> weak = weak_from_this();
  fuseTimeoutQueue->addOperation([weak, path, wait, progress] {
    std::shared_ptr<folderContent> content;
    std::optional<Error> failure;
    if (auto self = weak.lock()) {
      ListingProgressScope scope(progress);
      auto loaded = self->loadFolderContent(path);
      if (loaded) {
        content = loaded.value();
      } else {
        failure = loaded.error();
      }
    } else {
      failure = posixError(EIO);
    }
    {
      std::lock_guard g(wait->mu);
      wait->content = std::move(content);
      wait->error = std::move(failure);
      wait->done = true;
    }
    progress->end();
  });

  if (!waitWhilePagesArrive(*wait, *progress)) {
    // Stalled. The load goes on: it fills the cache and clears the loading
    // mark itself when it ends.
    writeLog("timeout in internal func: " + className() + "/" + volumeName());
    return posixError(EIO);
  }
  return loadOutcome(*wait);
}

Result<std::shared_ptr<folderContent>> baseConnection::loadFolderContent(const std::string& path) {
  std::shared_ptr<folderContent> old = folderContentCache.get(path);
  std::shared_ptr<folderContent> result;
  std::optional<Error> failure;
  std::optional<std::uint64_t> began;

  if (old && !old->isExpired()) {
    // Loaded by the thread this caller waited for.
    result = old;
  } else {
    began = synchronizedOn(folderContentCache, [&] { return beginListingRead(); });
    // The read ends on every way out of this block, stored or failed.
    const AtExit endRead([&] { synchronizedOn(folderContentCache, [&] { endListingRead(*began); }); });
    auto fetched = remoteContentsOfDirectory(path);
    if (!fetched && old && isNotLoggedIn(fetched.error())) {
      // While no login holds keys, the listing held here still answers
      // (expired as it is, so the next look asks the service again).
      result = old;
    } else if (!fetched) {
      failure = fetched.error();
    } else if (!fetched.value()) {
      failure = posixError(EIO);
    } else {
      std::shared_ptr<folderContent> fresh = fetched.value();
      for (const std::string& name : fresh->names()) {
        if (!isListableName(name)) fresh->removeEntry(name);
      }
      // What changed here while the pages came in is shown as changed.
      synchronizedOn(folderContentCache, [&] { applyRecentChanges(path, *fresh, *began); });
      if (old) {
        keepFolderDates(*old, *fresh);
        const Time now = Clock::shared().now();
        for (const auto& [name, entry] : old->content()) {
          if (fresh->entry(name)) continue;
          // A file changed here moments ago that the store does not list yet.
          if (isRecentLocalChange(entry, now)) {
            fresh->setEntry(name, entry);
          } else {
            invalidateVanishedItem(appendingPathComponent(path, name), *began);
          }
        }
      }
      // Changes made during the reconciling too, in the same hold as the
      // store, so that none falls between.
      synchronizedOn(folderContentCache, [&] {
        applyRecentChanges(path, *fresh, *began);
        folderContentCache.entries[path] = fresh;
      });
      result = fresh;
    }
  }

  std::shared_ptr<ListingProgress> progress;
  synchronizedOn(folderContentCache, [&] {
    auto it = std::find(folderContentLoading.begin(), folderContentLoading.end(), path);
    if (it != folderContentLoading.end()) folderContentLoading.erase(it);
    auto found = folderContentProgress.find(path);
    if (found != folderContentProgress.end()) {
      progress = found->second;
      folderContentProgress.erase(found);
    }
  });
  // The callers that wait for this load to end look again now.
  if (progress) progress->end();
  if (failure) return *failure;
  return result;
}

namespace {

// The cache entries filed directly in the folder `localPath`, taken under
// the map's lock.
std::vector<std::pair<std::string, std::shared_ptr<cacheObj>>> cachedEntriesIn(baseConnection& c,
                                                                              const std::string& localPath) {
  const std::string prefix = localPath.ends_with("/") ? localPath : localPath + "/";
  return synchronizedOn(c.cachedFiles, [&] {
    std::vector<std::pair<std::string, std::shared_ptr<cacheObj>>> found;
    for (const auto& [key, entry] : c.cachedFiles.entries) {
      if (entry && key.size() > prefix.size() && key.starts_with(prefix) &&
          key.find('/', prefix.size()) == std::string::npos) {
        found.emplace_back(key, entry);
      }
    }
    return found;
  });
}

}  // namespace

std::vector<std::string> baseConnection::folderEntryNames(const std::string& localPath,
                                                          const std::string& realPath,
                                                          const std::shared_ptr<folderContent>& content) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& name) {
    if (isListableName(name) && seen.insert(name).second) names.push_back(name);
  };
  if (content) {
    for (const std::string& name : content->names()) add(name);
  }

  // Files that exist so far only here: being written or uploaded, failed,
  // written here before, or never uploaded at all. Only the entries of this
  // folder are taken from the map under its lock (a look at each key, no
  // copy of the whole map: a listing costs no more while many files of
  // other folders wait for their upload).
  const auto here = cachedEntriesIn(*this, localPath);
  const bool skipAppleDouble = noAppleDouble();
  for (const auto& [key, entry] : here) {
    if (deletingLastPathComponent(key) != localPath || key == localPath) continue;
    if (holdsLocalChanges(entry->state()) || entry->useLocalFileDate() ||
        isIgnoredPath(key, skipAppleDouble)) {
      add(lastPathComponent(key));
    }
  }
  if (names.empty()) return names;

  // Shown names inside encrypted folders (nothing to do while encryption is
  // off: both tests answer false or nothing).
  auto removeMarker = [&] {
    auto it = std::find(names.begin(), names.end(), std::string(encryptedFolderMarkerName));
    if (it != names.end()) names.erase(it);
  };
  if (isInEncryptedFolder(localPath)) {
    removeMarker();
    for (std::string& name : names) {
      if (pathExtension(name) == encryptedFileExtension) name = deletingPathExtension(name);
    }
  }
  if (auto crypto = encryptorForPath(localPath)) {
    removeMarker();
    std::vector<std::string> remoteNames = names;
    for (std::string& name : names) {
      const std::string ext = pathExtension(name);
      if (ext == encryptedFileExtension) {
        name = deletingPathExtension(name);
      } else if (ext == encryptedNameFileExtension) {
        name = decodedFileName(name, crypto);
      }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == remoteNames[i]) continue;
      const std::string remote = appendingPathComponent(realPath, remoteNames[i]);
      const std::string shown = appendingPathComponent(localPath, names[i]);
      synchronizedOn(local2realNamesMap, [&] {
        if (real2localNamesMap.entries.count(remote)) return;
        local2realNamesMap.entries[shown] = remote;
        real2localNamesMap.entries[remote] = shown;
      });
    }
  }

  // Decoding may have made two names equal.
  std::vector<std::string> distinct;
  std::unordered_set<std::string> once;
  for (const std::string& name : names) {
    if (isListableName(name) && once.insert(name).second) distinct.push_back(name);
  }
  return distinct;
}

}  // namespace korimo

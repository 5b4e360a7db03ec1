// Invalidation: every change made here or found remotely reaches the name
// maps and the listing cache at once, and stamps the time of the last change
// that the default modification date shows.
//
// Locks, one at a time: local2realNamesMap (both name maps),
// folderContentCache, _lastWriteOperationLock, then the listing cache again
// through listedAttributes (lock order: docs/locking.md). No lock is held
// across the parent lookup.
#include <optional>
#include <vector>

#include "engine/baseConnection.h"
#include "foundation/PathHelpers.h"

namespace korimo {

namespace {

// `path` itself and everything below it (`prefix` is path + "/", or "/").
bool isAtOrBelow(const std::string& candidate, const std::string& path, const std::string& prefix) {
  return candidate == path || candidate.starts_with(prefix);
}

}  // namespace

void baseConnection::invalidateRemovedItem(const std::string& path) { dropItem(path, std::nullopt); }

void baseConnection::invalidateVanishedItem(const std::string& path, std::uint64_t began) {
  if (synchronizedOn(folderContentCache, [&] { return changedSince(path, began); })) return;
  dropItem(path, began);
}

void baseConnection::dropItem(const std::string& path, std::optional<std::uint64_t> vanishedSince) {
  const std::string prefix = path == "/" ? std::string("/") : path + "/";
  const std::string parent = deletingLastPathComponent(path);
  const std::string name = lastPathComponent(path);

  const bool dropped = synchronizedOn(folderContentCache, [&] {
    if (vanishedSince) {
      // Changed here meanwhile: the listing that missed it is older.
      if (changedSince(path, *vanishedSince)) return false;
    } else {
      noteRecentChange(path, nullptr);
    }
    auto& listings = folderContentCache.entries;
    auto parentListing = listings.find(parent);
    if (parentListing != listings.end() && parentListing->second) parentListing->second->removeEntry(name);
    for (auto it = listings.begin(); it != listings.end();) {
      if (isAtOrBelow(it->first, path, prefix)) {
        it = listings.erase(it);
      } else {
        ++it;
      }
    }
    return true;
  });
  if (!dropped) return;

  // The names it was shown under go with it, not with an item that stays.
  synchronizedOn(local2realNamesMap, [&] {
    auto& real2local = real2localNamesMap.entries;
    std::vector<std::string> keys;
    for (const auto& [key, shown] : real2local) {
      if (isAtOrBelow(key, path, prefix)) keys.push_back(key);
    }
    for (const std::string& key : keys) {
      local2realNamesMap.entries.erase(real2local[key]);
      real2local.erase(key);
    }
  });

  stampLastWriteOperation(Clock::shared().now());
  if (auto parentAttributes = listedAttributes(parent)) {
    parentAttributes->setModificationDate(lastWriteOperation());
  }
}

void baseConnection::invalidateChangedItem(const std::string& path,
                                           const std::shared_ptr<fileAttributes>& attributes) {
  if (path.empty() || !path.starts_with("/") || !attributes) return;

  if (path == "/") {
    // Only the root's date and permissions change; no stamp, no listing.
    const FileAttributeDict given = attributes->attributes();
    synchronizedOn(*rootAttribute, [&] {
      if (given.modificationDate) rootAttribute->setModificationDate(*given.modificationDate);
      if (given.posixPermissions) rootAttribute->setPermissions(*given.posixPermissions);
    });
    return;
  }

  const std::string parent = deletingLastPathComponent(path);
  const std::string name = lastPathComponent(path);
  synchronizedOn(folderContentCache, [&] {
    noteRecentChange(path, attributes);
    auto listing = folderContentCache.entries.find(parent);
    if (listing != folderContentCache.entries.end() && listing->second) {
      listing->second->setEntry(name, attributes);
    }
  });

  stampLastWriteOperation(Clock::shared().now());
  if (auto parentAttributes = listedAttributes(parent)) {
    parentAttributes->setModificationDate(lastWriteOperation());
  }
}

Time baseConnection::lastWriteOperation() {
  return synchronizedOn(_lastWriteOperationLock, [&] { return _lastWriteOperation; });
}

void baseConnection::stampLastWriteOperation(Time when) {
  synchronizedOn(_lastWriteOperationLock, [&] { _lastWriteOperation = when; });
}

}  // namespace korimo

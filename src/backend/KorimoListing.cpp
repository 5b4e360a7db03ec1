// Listings of service folders and of the account's buckets, and the lookup
// of the bucket and key behind a volume path.
#include <cerrno>

#include "backend/KorimoConnection.h"
#include "foundation/NotLoggedIn.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/PathHelpers.h"

namespace korimo {

Result<std::shared_ptr<folderContent>> KorimoConnection::remoteContentsOfDirectory(const std::string& path) {
  auto listing = listDirectory(path);
  if (!listing) return listing.error();
  return std::static_pointer_cast<folderContent>(*listing);
}

Result<std::shared_ptr<KorimoDirectoryContent>> KorimoConnection::listDirectory(const std::string& path) {
  FolderEntries entries;

  // Only a volume based at the account itself lists buckets. With any other basePath the root is a
  // bucket or folder and takes the ordinary way below.
  if (path == "/" && basePath == "/") {
    if (accessKey().empty() || secretKey().empty()) return notLoggedInError("Not logged in: no access key");
    std::vector<std::string> seen;
    // Runs at most twice: a refused key on the first attempt is renewed and the listing repeated,
    // while a second refusal goes to the caller.
    for (int attempt = 0;; ++attempt) {
      if (Status keys = korimoConnectionClass().ensureUsableKeys(); !keys) return keys.error();
      // A refused attempt may already have delivered some buckets, which would otherwise appear
      // twice.
      seen.clear();
      entries.clear();
      // Kept in a local so that renewRefusedKey() is told the key this request used, even if
      // accessKey() returns another one by then.
      const std::string access = accessKey();
      Status listed = accountAdapter(access)->buckets(
          [&](const std::string& bucketPath, std::uint64_t, Time) {
            if (bucketPath.empty()) return true;
            const std::string name = lastPathComponent(bucketPath);
            if (name.empty() || name == "/") return true;
            seen.push_back(name);
            entries.emplace_back(name, std::make_shared<KorimoFileAttributes>(std::make_shared<S3FileObject>(
                                           name, "/", Clock::shared().now(), true, 0)));
            return true;
          },
          nullptr);
      if (listed) break;
      const Error& error = listed.error();
      if (attempt == 0 && isRefusedKeyError(error)) {
        Status renewed = korimoConnectionClass().renewRefusedKey(access);
        if (!renewed) return renewed.error();
        continue;
      }
      return error.domain.empty() ? inputOutputError("Listing the buckets failed without an error of its own") : error;
    }
    // Reached only after a complete listing. Names are added and none removed, and the flag is set
    // afterwards, so whoever sees it set finds the names in place.
    synchronizedOn(bucketsLock, [&] { buckets.insert(seen.begin(), seen.end()); });
    bucketsLoaded.store(true);
    return std::make_shared<KorimoDirectoryContent>(std::move(entries));
  }

  // Wrapped in a lambda so that an error from any of the three steps reaches the fallback below
  // instead of leaving the method.
  auto listed = [&]() -> Result<std::shared_ptr<KorimoDirectoryContent>> {
    auto folder = entryForPath(path);
    if (!folder) return folder.error();
    auto listing = listFolderEntry(*folder);
    if (!listing) return listing.error();
    if (Status shown = showRunningMoves(path, *folder, **listing); !shown) return shown.error();
    return listing;
  }();
  // While no login holds keys, a folder a running move brings to its new
  // name lists from the move's record: its plan names every item.
  if (!listed && isNotLoggedIn(listed.error())) {
    // With no matching move the plan gives null, and the login error is returned as it was.
    if (auto planned = plannedListing(path)) return planned;
  }
  return listed;
}

Result<std::vector<S3FileObjectPtr>> KorimoConnection::listFolderItems(const S3FileObjectPtr& parent,
                                                                       bool* unshown) {
  std::vector<S3FileObjectPtr> items;
  const Time d = defaultModificationDate();
  auto status = withBucketAdapter(parent->bucket, [&](AS3Connection& adapter) {
    items.clear();  // a retried listing starts again
    return adapter.objectEntriesAtPath(
        parent->realPath, std::string(),
        [&](const S3ListedItem& item) {
          // An item without a name of its own cannot be a child of this folder.
          if (item.name.empty() || item.name == "/") return;
          // An item "a.txt" in "/docs" gets the real path "/docs/a.txt". Folders take the default
          // date, size 0 and no ETag, whatever the service reported.
          items.push_back(std::make_shared<S3FileObject>(
              parent->bucket, appendingPathComponent(parent->realPath, item.name), item.isFolder ? d : item.date,
              item.isFolder, item.isFolder ? 0 : item.size, item.isFolder ? std::string() : item.etag));
        },
        unshown);
  });
  if (!status) return status.error();
  return items;
}

Result<std::shared_ptr<KorimoDirectoryContent>> KorimoConnection::listFolderEntry(const S3FileObjectPtr& parent) {
  auto items = listFolderItems(parent);
  if (!items) return items.error();
  FolderEntries entries;
  for (const S3FileObjectPtr& item : *items) {
    // The real path keeps the name as the service has it; only the name the
    // volume shows is made safe.
    entries.emplace_back(sanitizedFileName(lastPathComponent(item->realPath)),
                         std::make_shared<KorimoFileAttributes>(item));
  }
  return std::make_shared<KorimoDirectoryContent>(std::move(entries));
}

// Finds the entry in the cache or, failing that, by listing the parent. That listing needs the
// parent's entry and comes back here, so an uncached "/a/b" lists "/a" and before it "/", where
// the recursion ends.
Result<S3FileObjectPtr> KorimoConnection::entryForPath(const std::string& path) {
  if (!path.empty() && path != "/") {
    // A failed lookup here is not an error yet; whatever its reason, the parent's listing decides.
    auto cached = requireItemAttributes(path, &KorimoFileAttributes::isKind);
    if (cached) {
      if (auto* attributes = dynamic_cast<KorimoFileAttributes*>(cached->get())) return attributes->entry();
    }
    auto listing = listDirectory(deletingLastPathComponent(path));
    if (!listing) return listing.error();
    auto found = (*listing)->entry(lastPathComponent(path));
    if (auto* attributes = dynamic_cast<KorimoFileAttributes*>(found.get())) return attributes->entry();
    // The parent could be listed but does not hold the name; a parent that cannot be listed
    // returns its own error above.
    return posixError(ENOENT);
  }
  if (basePath.empty() || basePath == "/") {
    // The account's root has no bucket, which the empty bucket name expresses.
    return S3FileObjectPtr(std::make_shared<S3FileObject>("", "/", defaultModificationDate(), true, 0));
  }
  const std::string remote = remotePathFor(path);
  // remote is "/bucket" or "/bucket/folder/...": the bucket, then the key.
  std::string bucket;
  std::string key = "/";
  // Starts behind the leading "/". For "/bucket/a/b" the first part becomes the bucket and the key
  // grows from "/" to "/a" and "/a/b"; for "/bucket" it stays "/".
  std::string::size_type start = 1;
  bool first = true;
  while (start <= remote.size()) {
    auto slash = remote.find('/', start);
    std::string part = remote.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (first) {
      bucket = part;
      first = false;
    } else {
      key = appendingPathComponent(key, part);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Built from the path alone: the service is not asked whether this folder exists, so a missing
  // one shows only when it is listed.
  return S3FileObjectPtr(std::make_shared<S3FileObject>(bucket, key, defaultModificationDate(), true, 0));
}

}  // namespace korimo

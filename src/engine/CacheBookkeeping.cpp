// Looking up, re-keying and dropping cached files, and dropping a cached
// copy whose remote object changed. The cachedFiles lock is taken before an
// entry's own lock, never the reverse.
#include "engine/baseConnection.h"
#include "fileops/cacheObj.h"

namespace korimo {

std::shared_ptr<cacheObj> baseConnection::cachedFile(const std::string& path) { return cachedFiles.get(path); }

void baseConnection::updateCachedFileEntry(const std::string& path, bool drop,
                                           const std::optional<std::string>& newPath) {
  synchronizedOn(cachedFiles, [&] {
    auto found = cachedFiles.entries.find(path);
    if (found == cachedFiles.entries.end()) return;
    std::shared_ptr<cacheObj> entry = found->second;
    cachedFiles.entries.erase(found);
    if (!entry) return;
    const cacheObjState state = entry->state();
    if (drop) {
      // The pending-upload record of a dropped write goes with the upload
      // store; the file itself is released with the entry (its release keeps
      // a pending file in the uploads folder).
      return;
    }
    // A rename keeps only idle and failed entries; transferring or pending
    // ones leave the cache (a pending upload was handed to the new path by
    // the write-cache check before the move).
    if (newPath && (state == cacheObjState::none || state == cacheObjState::uploadError)) {
      entry->setUnencryptedPath(*newPath);
      cachedFiles.entries[*newPath] = entry;
    }
  });
}

void baseConnection::renameCachedFile(const std::string& path, const std::string& newPath, bool drop) {
  synchronizedOn(cachedFiles, [&] { updateCachedFileEntry(path, drop, newPath); });
}

void baseConnection::checkCacheFileChange(const std::string& path, const FileAttributeDict& newAttributes) {
  if (newAttributes.type != FileType::regular) return;
  std::shared_ptr<cacheObj> entry = cachedFile(path);
  if (!entry) return;
  std::optional<FileAttributeDict> old = entry->oldAttributes();
  if (old && *old != newAttributes) {
    // The remote copy changed: the next read downloads it again.
    synchronizedOn(cachedFiles, [&] {
      auto current = cachedFiles.entries.find(path);
      if (current != cachedFiles.entries.end() && current->second == entry) updateCachedFileEntry(path, true);
    });
  }
  entry->setOldAttributes(newAttributes);
}

}  // namespace korimo

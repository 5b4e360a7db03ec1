// Looking up, re-keying and dropping cached files, and dropping a cached
// copy whose remote object changed. Lock order: docs/locking.md.
#include <sys/stat.h>

#include <cstdint>

#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Log.h"

namespace korimo {

namespace {

// Whether two sightings of a remote file show the same content. Where both
// name the version's ETag, it and the size decide: the date an upload's
// own answer gives the object need not be the one the service lists for it
// (the answer's Date against the stored LastModified, or the start of a
// multipart upload). Otherwise every other key counts.
bool sameRemoteVersion(const FileAttributeDict& seen, const FileAttributeDict& now) {
  if (seen.etag && now.etag) return *seen.etag == *now.etag && seen.size == now.size && seen.type == now.type;
  FileAttributeDict a = seen;
  FileAttributeDict b = now;
  a.etag.reset();
  b.etag.reset();
  return a == b;
}

}  // namespace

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
      // A dropped write or failed upload ends its upload bookkeeping: its
      // stored record, due time and badges go and its state becomes none,
      // so its local file is deleted when the entry is released. Without
      // this the record and the file outlived the entry and the next start
      // uploaded the dropped data again. Only deliberate discards (a removal
      // or a replacement) reach here with such an entry; the expiry, the
      // attribute lookup and a remote change never drop unsent changes. A
      // running upload cleans up after itself when it ends.
      if (state == cacheObjState::writeInProgress || state == cacheObjState::uploadError) removeUpload(entry, path);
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
  bool changed = old && !sameRemoteVersion(*old, newAttributes);
  if (!old && newAttributes.size && entry->state() == cacheObjState::none) {
    // The listed version of an idle copy is not known yet (a copy uploaded
    // from here, whose object the service dated itself): a listing that
    // shows another size than the copy shows another client's object.
    struct stat st {};
    changed = ::stat(entry->localUrl().c_str(), &st) == 0 &&
              static_cast<std::uint64_t>(st.st_size) != *newAttributes.size;
  }
  if (changed) {
    // The remote copy changed: the next read downloads it again. Local
    // changes not uploaded yet are never discarded for that: they stay and
    // their upload replaces the remote object.
    const bool dropped = synchronizedOn(cachedFiles, [&] {
      auto current = cachedFiles.entries.find(path);
      if (current == cachedFiles.entries.end() || current->second != entry) return false;
      const cacheObjState state = entry->state();
      if (state == cacheObjState::writeInProgress || state == cacheObjState::uploadInProgress ||
          state == cacheObjState::uploadError) {
        writeLog("remote copy of " + path + " changed; local changes kept for upload");
        return false;
      }
      updateCachedFileEntry(path, true);
      return true;
    });
    // The kernel starts a new inode for the new version: a new open reads
    // it whole, even where the size and the date (to the second) are the
    // old version's, and files opened on the old one read none of it.
    if (dropped) {
      if (auto real = realPathForLocalPath(path)) renewKernelItem(path, real.value(), old && old->etag ? *old->etag : "");
    }
  }
  entry->setOldAttributes(newAttributes);
}

}  // namespace korimo

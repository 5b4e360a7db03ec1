// Creating a file and the symbolic-link requests. A new file exists only
// locally at first: an empty entry in the file cache, in writeInProgress,
// that reaches the remote side through its debounced upload. The mode asked
// for is kept nowhere; on a shared volume it may refuse the create
// (engine/mounts/NewItemModes.h).
//
// Locks: the existence and parent lookups and the saving of the new file's
// record run with no lock held; the entry is registered under cachedFiles,
// with stopTransferLock inside it to stop the transfer of a replaced idle
// copy.
#include <cerrno>

#include "engine/baseConnection.h"
#include "engine/cache/DataFile.h"
#include "engine/listings/NewItemNames.h"
#include "engine/mounts/NewItemModes.h"
#include "engine/cache/cacheObj.h"
#include "engine/cache/FileHandle.h"
#include "foundation/PathHelpers.h"
#include "foundation/Unicode.h"

namespace korimo {

Status baseConnection::createFile(const OptionalPath& path, const std::optional<FileAttributeDict>& attributes,
                                  int /*flags*/, UserData* userData) {
  if (!path) return inputOutputError("No path");
  const std::string p = unicode::decomposed(*path).value_or(*path);
  if (Status allowed = newItemNameAllowed(p); !allowed) return allowed;
  if (Status allowed = encryptedFolderTakesName(p); !allowed) return allowed;
  if (Status allowed = newItemModeAllowed(platform::ShownItemKind::file, attributes); !allowed) return allowed;
  auto real = realPathForLocalPath(p, true, false);
  if (!real) return real.error();
  const std::string r = real.value();
  if (Status fits = storageHoldsPath(r, false); !fits) return fits;

  if (isInLockedFolder(p)) return posixError(EROFS);
  if (isBeingEncryptedOrDecrypted(p)) return newItemRefusedByJob(p);
  if (encryptionEnabled() && (isInEncryptedFolder(p) || isInNameEncryptedFolder(p)) &&
      lastPathComponent(p) == ".VQEncrypted") {
    return posixError(EROFS);
  }

  // Only "not found" means absent: when existence cannot be told (a listing
  // that timed out), an empty new file must not replace an existing object.
  auto existing = attributesOfItem(p, nullptr);
  if (existing) return posixError(EEXIST);
  if (!(existing.error().isPosix() && existing.error().code == ENOENT)) return existing.error();

  auto parent = attributesOfItem(deletingLastPathComponent(p), nullptr);
  if (!parent) return parent.error();
  if (parent->type != FileType::directory) return posixError(ENOTDIR);

  // createCacheEntry. The record is saved before the file counts as
  // created: the next start deletes a pending file without one as a
  // leftover. On a full disk the create answers ENOSPC and leaves nothing.
  std::shared_ptr<cacheObj> entry = cacheObj::make(shared_from_this(), true);
  if (int e = DataFile::createEmpty(entry->localUrl(), true)) return posixError(e);
  entry->setUnencryptedPath(p);
  entry->setEncryptedPath(recordRealPath(p, r));
  if (Status recorded = entry->storeUpload(shared_from_this(), p); !recorded) {
    entry->setState(cacheObjState::none);  // its empty file goes with it
    return recorded;
  }
  Status made = synchronizedOnThrowing(cachedFiles, [&]() -> Status {
    std::shared_ptr<cacheObj> old = cachedFiles.get(p);
    if (old) {
      const cacheObjState state = old->state();
      // A file written here and not uploaded yet is a file that exists: it
      // is never replaced by an empty one.
      if (state == cacheObjState::writeInProgress || state == cacheObjState::uploadInProgress ||
          state == cacheObjState::uploadError) {
        return posixError(EEXIST);
      }
      if (state == cacheObjState::downloadInProgress) {
        synchronizedOn(stopTransferLock, [&] { old->setStopTransfer(true); });
      }
    }
    cachedFiles.entries[p] = entry;
    // The look-up above found no object, and none can land later unless
    // the upload of a file removed before is still on its way there.
    entry->setOnlyHere(uploadsOnTheWire.count(r) == 0);
    return {};
  });
  if (!made) {
    entry->removeUpload(shared_from_this());
    entry->setState(cacheObjState::none);
    return made;
  }
  scheduleUpload(p);
  FileHandle::attach(userData);
  return {};
}

Status baseConnection::createSymbolicLink(const OptionalPath& path, const OptionalPath& destination) {
  if (!path || !destination) return inputOutputError("No path or no destination");
  const std::string p = unicode::decomposed(*path).value_or(*path);
  if (Status allowed = newItemNameAllowed(p); !allowed) return allowed;
  if (Status allowed = encryptedFolderTakesName(p); !allowed) return allowed;
  auto real = realPathForLocalPath(p, true, false);
  if (!real) return real.error();
  if (Status fits = storageHoldsPath(real.value(), false); !fits) return fits;
  const std::string d = unicode::decomposed(*destination).value_or(*destination);
  auto realDestination = realPathForLocalPath(d, false, false);
  if (!realDestination) {
    realDestination = realPathForLocalPath(d, true, false);
    if (!realDestination) return realDestination.error();
  }
  auto made = remoteCreateSymbolicLink(real.value(), realDestination.value());
  if (!made) return made.error();
  std::shared_ptr<fileAttributes> attributes = made.value();
  if (!attributes) {
    FileAttributeDict link;
    link.type = FileType::symbolicLink;
    attributes = std::make_shared<abstractFileAttributes>(link);
  }
  invalidateChangedItem(real.value(), attributes);
  return {};
}

Result<std::string> baseConnection::destinationOfSymbolicLink(const OptionalPath& path) {
  if (!path) return inputOutputError("No path");
  const std::string p = unicode::decomposed(*path).value_or(*path);
  auto real = realPathForLocalPath(p, false, false);
  if (!real) return real.error();
  return remoteDestinationOfSymbolicLink(real.value());
}

}  // namespace korimo

// What a connection knows of the encrypted folders of its volume: unlocked
// folders with their cipher (names plain or encrypted), locked folders,
// folders whose job runs and folders being locked or unlocked; the tests
// the file operations ask on nearly every request; lock, unlock, refresh,
// the unlock with saved passwords after a mount (a folder whose marker is
// missing or damaged shown locked, its password kept) and the removal of
// nested encryption; the hold a folder job's start takes on its folder, so
// that no two jobs ever work in one folder tree; and the notice that says
// why a new item is refused while a job runs.
//
// Lock: the monitor of encryptorPathMap guards both cipher maps, the four
// path sets and the starts' holds. Tests copy under it and match outside. Lock and unlock never
// hold it across a marker read, a refresh or a badge; refreshFolder takes
// cachedFiles, then (after leaving it) _lastWriteOperationLock, never both.
#include "engine/baseConnection.h"
#include "engine/AppDelegateServices.h"
#include "engine/crypt/CryptJobSupport.h"
#include "foundation/Localizer.h"
#include "engine/CacheConstants.h"
#include "engine/PathBadges.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "platform/keychain/SecretStore.h"

namespace korimo {

namespace {

// `path` equals `folder` or (unless exact) lies below it.
bool isAtOrBelow(const std::string& path, const std::string& folder, bool exact) {
  if (path == folder) return true;
  if (exact) return false;
  return folder == "/" || path.starts_with(folder + "/");
}

bool anyHolds(const std::vector<std::string>& folders, const std::string& path, bool exact) {
  for (const auto& folder : folders) {
    if (isAtOrBelow(path, folder, exact)) return true;
  }
  return false;
}

// One of the two folders is the other or lies inside it.
bool overlap(const std::string& a, const std::string& b) {
  return isAtOrBelow(a, b, false) || isAtOrBelow(b, a, false);
}

bool overlapsAny(const std::set<std::string>& folders, const std::string& path, const std::string* skip = nullptr) {
  for (const auto& folder : folders) {
    if (skip && folder == *skip) continue;
    if (overlap(folder, path)) return true;
  }
  return false;
}

template <class Map>
void appendKeys(std::vector<std::string>& out, const Map& map) {
  for (const auto& entry : map.entries) out.push_back(entry.first);
}

}  // namespace

// ---- tests ------------------------------------------------------------------

bool baseConnection::isBeingEncryptedOrDecrypted(const std::string& path, bool exact) {
  std::vector<std::string> busy = synchronizedOn(encryptorPathMap, [&] {
    std::vector<std::string> folders;
    // Locking and unlocking count only while a job runs.
    if (encryptingPaths.empty() && decryptingPaths.empty()) return folders;
    folders.insert(folders.end(), encryptingPaths.begin(), encryptingPaths.end());
    folders.insert(folders.end(), decryptingPaths.begin(), decryptingPaths.end());
    folders.insert(folders.end(), processingPath.begin(), processingPath.end());
    return folders;
  });
  return anyHolds(busy, path, exact);
}

bool baseConnection::isInLockedFolder(const std::string& path, bool exact) {
  if (!encryptionEnabled()) return false;
  auto folders = synchronizedOn(encryptorPathMap,
                                [&] { return std::vector<std::string>(lockedPaths.begin(), lockedPaths.end()); });
  return anyHolds(folders, path, exact);
}

bool baseConnection::isInEncryptedFolder(const std::string& path, bool exact) {
  if (!encryptionEnabled()) return false;
  std::vector<std::string> folders;
  synchronizedOn(encryptorPathMap, [&] { appendKeys(folders, encryptorPathMap); });
  return anyHolds(folders, path, exact);
}

bool baseConnection::isInNameEncryptedFolder(const std::string& path, bool exact) {
  if (!encryptionEnabled()) return false;
  std::vector<std::string> folders;
  synchronizedOn(encryptorPathMap, [&] { appendKeys(folders, nencryptorPathMap); });
  return anyHolds(folders, path, exact);
}

std::optional<std::string> baseConnection::nameEncryptedRoot(const std::string& path) {
  if (!encryptionEnabled()) return std::nullopt;
  std::vector<std::string> folders;
  synchronizedOn(encryptorPathMap, [&] { appendKeys(folders, nencryptorPathMap); });
  // The innermost one, so that the answer never depends on the map's order.
  std::optional<std::string> root;
  for (const auto& folder : folders) {
    if (isAtOrBelow(path, folder, false) && (!root || folder.size() > root->size())) root = folder;
  }
  return root;
}

// ---- state steps (caller holds encryptorPathMap) ------------------------------

void baseConnection::registerUnlockedFolder(const std::string& path, bool namesEncrypted,
                                            const std::shared_ptr<CCrypto>& crypto) {
  lockedPaths.erase(path);
  encryptingPaths.erase(path);
  decryptingPaths.erase(path);
  (namesEncrypted ? nencryptorPathMap : encryptorPathMap).entries[path] = crypto;
}

void baseConnection::markFolderLocked(const std::string& path) {
  lockedPaths.insert(path);
  encryptingPaths.erase(path);
  decryptingPaths.erase(path);
  encryptorPathMap.entries.erase(path);
  nencryptorPathMap.entries.erase(path);
}

void baseConnection::dropFolderCryptState(const std::string& path) {
  lockedPaths.erase(path);
  encryptingPaths.erase(path);
  decryptingPaths.erase(path);
  encryptorPathMap.entries.erase(path);
  nencryptorPathMap.entries.erase(path);
}

void baseConnection::updatePathSet(bool add, const std::string& path, CryptPathSet set) {
  std::set<std::string>& target = set == CryptPathSet::locked       ? lockedPaths
                                  : set == CryptPathSet::encrypting ? encryptingPaths
                                  : set == CryptPathSet::decrypting ? decryptingPaths
                                                                    : processingPath;
  if (add) {
    target.insert(path);
  } else {
    target.erase(path);
    // A job ended: the next one over this folder tells again.
    if (set == CryptPathSet::encrypting || set == CryptPathSet::decrypting) jobRefusalsTold.erase(path);
  }
}

Error baseConnection::newItemRefusedByJob(const std::string& p) {
  struct Told {
    std::string folder;
    bool encrypting = false;
  };
  const std::optional<Told> tell = synchronizedOn(encryptorPathMap, [&]() -> std::optional<Told> {
    for (const std::set<std::string>* jobs : {&encryptingPaths, &decryptingPaths}) {
      for (const std::string& folder : *jobs) {
        if (!isAtOrBelow(p, folder, false)) continue;
        if (!jobRefusalsTold.insert(folder).second) return std::nullopt;
        return Told{folder, jobs == &encryptingPaths};
      }
    }
    return std::nullopt;
  });
  if (tell) {
    writeLog("a new item in " + tell->folder + " is refused while its folder job runs");
    appDelegate().showNotification(
        Localizer::localizedStringForKey("job_new_item_refused_title"),
        localizedFormat(tell->encrypting ? "job_new_item_refused_encrypting" : "job_new_item_refused_decrypting",
                        {folderDisplayName(*this, tell->folder)}));
  }
  return posixError(EROFS);
}

void baseConnection::endFolderProcessing(const std::string& path) { processingPath.erase(path); }

std::vector<std::string> baseConnection::registeredCryptFolders() {
  return synchronizedOn(encryptorPathMap, [&] {
    std::vector<std::string> folders;
    appendKeys(folders, encryptorPathMap);
    appendKeys(folders, nencryptorPathMap);
    folders.insert(folders.end(), lockedPaths.begin(), lockedPaths.end());
    return folders;
  });
}

// ---- folder jobs ------------------------------------------------------------------

bool baseConnection::reserveCryptJob(const std::string& path) {
  return synchronizedOn(encryptorPathMap, [&] {
    if (overlapsAny(encryptingPaths, path) || overlapsAny(decryptingPaths, path) ||
        overlapsAny(reservedCryptPaths, path)) {
      return false;
    }
    reservedCryptPaths.insert(path);
    return true;
  });
}

void baseConnection::releaseCryptJob(const std::string& path) {
  synchronizedOn(encryptorPathMap, [&] { reservedCryptPaths.erase(path); });
}

bool baseConnection::cryptJobNear(const std::string& path) {
  return synchronizedOn(encryptorPathMap, [&] {
    return overlapsAny(encryptingPaths, path) || overlapsAny(decryptingPaths, path) ||
           overlapsAny(reservedCryptPaths, path);
  });
}

bool baseConnection::enterCryptJob(const std::string& path, CryptPathSet set) {
  if (overlapsAny(encryptingPaths, path) || overlapsAny(decryptingPaths, path) ||
      overlapsAny(reservedCryptPaths, path, &path)) {
    return false;
  }
  updatePathSet(true, path, set);
  return true;
}

// ---- unlock, lock, refresh ------------------------------------------------------

void baseConnection::keepSavedPasswordLocked(const std::string& path, const FolderKey& key) {
  using Fault = FolderKey::MarkerFault;
  if (key.markerFault == Fault::plainFolder) {
    // Nothing stored encrypted is left for the password to open: the
    // folder was decrypted elsewhere.
    writeLog("no marker and nothing encrypted in " + path + "; its saved password is forgotten");
    setSavedFolderPassword(path, std::nullopt);
    return;
  }
  const char* detail = key.markerFault == Fault::missing   ? "unlock_marker_missing_detail"
                       : key.markerFault == Fault::damaged ? "unlock_marker_damaged_detail"
                       : key.refused                       ? "unlock_saved_refused_detail"
                                                           : nullptr;
  // A listing or read that failed proves nothing: the folder is left as
  // it is, to be unlocked by hand.
  if (detail == nullptr) return;
  // The saved password opened the folder once: its marker is gone or
  // damaged (or another client gave the folder a new one). Its files are
  // still stored encrypted: the folder is shown locked, never as plain
  // files, and the password stays saved for when the marker is mended.
  writeLog("the saved password of " + path + " does not open its marker (" + detail + "); the folder stays locked");
  lockFolder(path);
  appDelegate().showNotification(Localizer::localizedStringForKey("unlock_saved_refused_title"),
                                 localizedFormat(detail, {folderDisplayName(*this, path)}));
}

bool baseConnection::unlockFolder(const std::string& path, const std::optional<std::string>& password) {
  std::optional<std::string> pw = password ? password : savedFolderPassword(path);
  if (!pw) {
    writeLog("Unlock " + path + " failed, password not found.");
    return false;
  }
  const bool entered = synchronizedOn(encryptorPathMap, [&] {
    if (isBeingEncryptedOrDecrypted(path) || isInEncryptedFolder(path) || isInNameEncryptedFolder(path)) return false;
    processingPath.insert(path);
    return true;
  });
  if (!entered) return false;

  FolderKey key = checkFolderPassword(path, *pw);
  if (!key) {
    synchronizedOn(encryptorPathMap, [&] { endFolderProcessing(path); });
    if (!password) keepSavedPasswordLocked(path, key);
    return false;
  }
  const bool wasLocked = isInLockedFolder(path);
  synchronizedOn(encryptorPathMap, [&] { registerUnlockedFolder(path, key.namesEncrypted, key.crypto); });
  refreshFolder(path);
  auto& server = pathBadges();
  if (wasLocked) server.delLockedPath(mountPath(), path);
  server.addEncryptedPath(mountPath(), path);
  synchronizedOn(encryptorPathMap, [&] { endFolderProcessing(path); });
  return true;
}

void baseConnection::lockFolder(const std::string& path) {
  const bool skip =
      synchronizedOn(encryptorPathMap, [&] { return isInLockedFolder(path) || isBeingEncryptedOrDecrypted(path); });
  if (skip) return;
  synchronizedOn(encryptorPathMap, [&] { processingPath.insert(path); });
  auto& server = pathBadges();
  if (isInEncryptedFolder(path) || isInNameEncryptedFolder(path)) server.delEncryptedPath(mountPath(), path);
  synchronizedOn(encryptorPathMap, [&] { markFolderLocked(path); });
  refreshFolder(path);
  server.addLockedPath(mountPath(), path);
  synchronizedOn(encryptorPathMap, [&] { endFolderProcessing(path); });
}

void baseConnection::refreshFolder(const std::string& path) {
  const std::string prefix = path.empty() || path == "/" ? "/" : path + "/";
  std::vector<std::shared_ptr<cacheObj>> dropped;
  synchronizedOn(cachedFiles, [&] {
    for (auto it = cachedFiles.entries.begin(); it != cachedFiles.entries.end();) {
      const std::shared_ptr<cacheObj>& entry = it->second;
      bool keep = !it->first.starts_with(prefix);
      if (!keep && entry) {
        const cacheObjState state = entry->state();
        // Local changes not uploaded yet stay; so does a marker on its way in.
        keep = state == cacheObjState::writeInProgress || state == cacheObjState::uploadInProgress ||
               state == cacheObjState::uploadError ||
               (state == cacheObjState::downloadInProgress &&
                lastPathComponent(it->first) == encryptedFolderMarkerName);
        if (!keep) synchronizedOn(stopTransferLock, [&] { entry->setStopTransfer(true); });
      }
      if (keep) {
        ++it;
      } else {
        // Released outside the lock: a dropped copy deletes its file.
        dropped.push_back(entry);
        it = cachedFiles.entries.erase(it);
      }
    }
  });
  dropped.clear();

  const Time now = Clock::shared().now();
  if (path != "/" && !path.empty()) {
    // Only a listing already cached is touched; none is loaded for this.
    if (auto listing = cachedFolderContent(deletingLastPathComponent(path))) {
      if (auto entry = listing->entry(lastPathComponent(path))) entry->setModificationDate(now);
    }
  }
  stampLastWriteOperation(now);
  notifyFinderOfChanges({path});
}

void baseConnection::unlockSavedFolders() {
  if (!encryptionEnabled()) return;
  const std::string service = keychainServiceName();
  if (service.empty()) return;
  auto keys = platform::SecretStore::keys(service);
  if (!keys) {
    writeLog("saved folder passwords could not be listed: " + keys.error().localizedDescription());
    return;
  }
  for (const std::string& folder : keys.value()) unlockFolder(folder, std::nullopt);
}

void baseConnection::clearNestedEncryption(const std::string& path) {
  auto& server = pathBadges();
  for (const std::string& folder : registeredCryptFolders()) {
    if (folder == path) continue;
    if (!(path == "/" || folder.starts_with(path + "/"))) continue;
    auto realFolder = realPathForLocalPath(folder, false, true);
    const std::string marker =
        appendingPathComponent(realFolder ? realFolder.value() : folder, encryptedFolderMarkerName);
    if (!remoteRemoveItem(marker)) continue;  // still encrypted: left registered
    invalidateRemovedItem(marker);
    synchronizedOn(encryptorPathMap, [&] { dropFolderCryptState(folder); });
    server.delEncryptedPath(mountPath(), folder);
    server.delLockedPath(mountPath(), folder);
    setSavedFolderPassword(folder, std::nullopt);
  }
}

}  // namespace korimo

// What the file operations ask of folder encryption before they act: the
// path tests, the folder cipher and the translation between shown and stored
// names. No connection class of this program enables encryption, so every
// test answers false, no cipher is found and every translation answers its
// input; the name maps still record pairs they are given.

#include "engine/baseConnection.h"
#include "foundation/Constants.h"
#include "foundation/PathHelpers.h"

namespace korimo {

namespace {

// `path` equals `folder` or (unless exact) lies below it.
bool isAtOrBelow(const std::string& path, const std::string& folder, bool exact) {
  if (path == folder) return true;
  if (exact) return false;
  const std::string prefix = folder == "/" ? folder : folder + "/";
  return path.starts_with(prefix);
}

template <class Keys>
bool anyHolds(const Keys& folders, const std::string& path, bool exact) {
  for (const auto& folder : folders) {
    if (isAtOrBelow(path, folder, exact)) return true;
  }
  return false;
}

}  // namespace

bool baseConnection::isBeingEncryptedOrDecrypted(const std::string& path, bool exact) {
  return synchronizedOn(encryptorPathMap, [&] {
    return anyHolds(encryptingPaths, path, exact) || anyHolds(decryptingPaths, path, exact);
  });
}

bool baseConnection::isInLockedFolder(const std::string& path, bool exact) {
  if (!encryptionEnabled()) return false;
  return synchronizedOn(encryptorPathMap, [&] { return anyHolds(lockedPaths, path, exact); });
}

bool baseConnection::isInEncryptedFolder(const std::string& path, bool exact) {
  if (!encryptionEnabled()) return false;
  return synchronizedOn(encryptorPathMap, [&] {
    for (const auto& [folder, crypto] : encryptorPathMap.entries) {
      if (isAtOrBelow(path, folder, exact)) return true;
    }
    return false;
  });
}

bool baseConnection::isInNameEncryptedFolder(const std::string& path, bool exact) {
  if (!encryptionEnabled()) return false;
  return synchronizedOn(encryptorPathMap, [&] {
    for (const auto& [folder, crypto] : nencryptorPathMap.entries) {
      if (isAtOrBelow(path, folder, exact)) return true;
    }
    return false;
  });
}

std::shared_ptr<CCrypto> baseConnection::encryptorForPath(const std::string& path) {
  if (!encryptionEnabled()) return nullptr;
  return synchronizedOn(encryptorPathMap, [&]() -> std::shared_ptr<CCrypto> {
    // The path itself, then each folder above it up to "/".
    std::string folder = path;
    for (;;) {
      auto data = encryptorPathMap.entries.find(folder);
      if (data != encryptorPathMap.entries.end() && data->second) return data->second;
      auto names = nencryptorPathMap.entries.find(folder);
      if (names != nencryptorPathMap.entries.end() && names->second) return names->second;
      if (folder == "/" || folder.empty()) return nullptr;
      folder = deletingLastPathComponent(folder);
    }
  });
}

Result<std::string> baseConnection::realPathForLocalPath(const std::string& path, bool /*newItem*/,
                                                         std::optional<bool> /*isFolder*/,
                                                         const std::shared_ptr<CCrypto>& /*crypto*/) {
  // Encrypted names are translated by the folder-encryption subsystem; with
  // encryption off (every connection class here) a path is its own remote
  // path.
  return path;
}

std::string baseConnection::localPathForRealPath(const std::string& path) { return path; }

std::optional<std::string> baseConnection::recordRealPath(const std::string& localPath,
                                                          const std::string& realPath) {
  if (localPath == realPath) return std::nullopt;
  return synchronizedOn(local2realNamesMap, [&] {
    auto recorded = local2realNamesMap.entries.find(localPath);
    if (recorded != local2realNamesMap.entries.end()) return recorded->second;
    local2realNamesMap.entries[localPath] = realPath;
    real2localNamesMap.entries[realPath] = localPath;
    return realPath;
  });
}

std::string baseConnection::decodedFileName(const std::string& name, const std::shared_ptr<CCrypto>& crypto) {
  if (pathExtension(name) != encryptedNameFileExtension || name.starts_with(".")) return name;
  // Decoding needs the folder cipher, which comes with folder encryption;
  // without it the name is shown as stored.
  (void)crypto;
  return name;
}

}  // namespace korimo

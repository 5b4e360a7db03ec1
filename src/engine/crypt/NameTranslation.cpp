// Between the paths a volume shows (local) and the object paths on the
// service (real) inside encrypted folders.
//
// - Names plain (encryptorPathMap): a file x is stored as "x.mountencr";
//   folder names stay.
// - Names encrypted (nencryptorPathMap): every name below the folder is
//   stored as the Base256 text of its encrypted bytes (the decomposed UTF-8
//   name, one cipher pass from the folder's vector) + ".mountencr2"; the
//   folder's own name and the marker ".VQEncrypted" stay plain.
//
// Locks: encryptorPathMap for the cipher lookup, the cipher object for one
// name's pass, local2realNamesMap for both name maps; each only for its
// short step, never across a listing lookup, the recursion on a parent or
// another of them.
#include <cerrno>

#include "engine/crypt/CryptNames.h"
#include "engine/baseConnection.h"
#include "engine/crypt/CCrypto.h"
#include "engine/CacheConstants.h"
#include "foundation/Base256.h"
#include "foundation/Constants.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "foundation/Unicode.h"

namespace korimo {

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
      const std::string parent = deletingLastPathComponent(folder);
      if (parent == folder || folder.empty()) return nullptr;
      folder = parent;
    }
  });
}

Result<std::string> baseConnection::encodedFileName(const std::string& name, const std::shared_ptr<CCrypto>& crypto) {
  if (pathExtension(name) == encryptedNameFileExtension) return name;
  if (lastPathComponent(name) == encryptedFolderMarkerName) return name;
  // Neither an empty name nor a failed pass may ever become an object name.
  if (name.empty() || !crypto) return posixError(EINVAL);
  const std::string stored = unicode::decomposed(name).value_or(name);
  auto encrypted = synchronizedOn(*crypto, [&] { return crypto->encryptData(stored); });
  if (!encrypted) return encrypted.error();
  return base256Encoded(encrypted.value()) + "." + encryptedNameFileExtension;
}

std::string baseConnection::decodedFileName(const std::string& name, const std::shared_ptr<CCrypto>& crypto) {
  if (pathExtension(name) != encryptedNameFileExtension || name.starts_with(".") || !crypto) return name;
  const std::vector<std::uint8_t> bytes = dataWithBase256EncodedString(deletingPathExtension(name));
  if (bytes.empty()) return name;
  auto plain = synchronizedOn(*crypto, [&] { return crypto->decrypt(bytes); });
  if (!plain || plain->empty()) return name;
  std::string decoded(plain->begin(), plain->end());
  // A stored name is outside input: one that decodes to no usable name
  // (another key, a damaged name) keeps its stored form.
  if (!isUsableDecodedName(decoded)) {
    writeLog("encrypted name " + name + " does not decode to a usable name; shown as stored");
    return name;
  }
  return decoded;
}

Result<std::string> baseConnection::realPathForLocalPath(const std::string& path, bool newItem,
                                                         std::optional<bool> isFolder,
                                                         const std::shared_ptr<CCrypto>& crypto) {
  if (path == "/" || !encryptionEnabled()) return path;
  if (lastPathComponent(path) == encryptedFolderMarkerName) return path;

  const std::optional<std::string> root = nameEncryptedRoot(path);
  if (root && *root != path) {
    const std::shared_ptr<CCrypto> cipher = crypto ? crypto : encryptorForPath(path);
    if (!cipher) return path;
    auto known = synchronizedOn(local2realNamesMap, [&]() -> std::optional<std::string> {
      auto it = local2realNamesMap.entries.find(path);
      if (it == local2realNamesMap.entries.end()) return std::nullopt;
      return it->second;
    });
    if (known) return *known;

    const std::string parent = deletingLastPathComponent(path);
    auto realParent = realPathForLocalPath(parent, false, true, cipher);
    if (!realParent) realParent = realPathForLocalPath(parent, true, true, cipher);
    if (!realParent) return realParent.error();
    const std::string name = lastPathComponent(path);
    auto encoded = encodedFileName(name, cipher);
    if (!encoded) return encoded.error();
    const std::string encrypted = appendingPathComponent(realParent.value(), encoded.value());
    auto record = [&](const std::string& real) {
      synchronizedOn(local2realNamesMap, [&] {
        local2realNamesMap.entries[path] = real;
        real2localNamesMap.entries[real] = path;
      });
    };
    if (newItem) {
      record(encrypted);
      return encrypted;
    }
    // A name not encrypted yet is found under its plain form first.
    const std::string plain = appendingPathComponent(realParent.value(), name);
    if (listedAttributes(plain, true)) {
      if (plain != path) record(plain);
      return plain;
    }
    if (listedAttributes(encrypted, false)) {
      record(encrypted);
      return encrypted;
    }
    return posixError(ENOENT);
  }

  // Contents only: files get the extension, folders keep their names.
  if (isFolder && *isFolder) return path;
  if (!isInEncryptedFolder(path)) return path;
  if (pathExtension(path) == encryptedFileExtension) return path;
  auto candidate = appendingPathExtension(path, encryptedFileExtension);
  if (!candidate) return posixError(EINVAL);
  if (newItem) return *candidate;
  if (listedAttributes(path, true)) return path;
  if (listedAttributes(*candidate, false)) return *candidate;
  return posixError(ENOENT);
}

std::string baseConnection::localPathForRealPath(const std::string& path, const std::shared_ptr<CCrypto>& crypto,
                                                 std::optional<bool> namesEncrypted) {
  if (!encryptionEnabled()) return path;
  if ((!namesEncrypted || *namesEncrypted) && !isInEncryptedFolder(path)) {
    if (!((namesEncrypted && *namesEncrypted) || isInNameEncryptedFolder(path))) return path;
    auto known = synchronizedOn(local2realNamesMap, [&]() -> std::optional<std::string> {
      auto it = real2localNamesMap.entries.find(path);
      if (it == real2localNamesMap.entries.end()) return std::nullopt;
      return it->second;
    });
    if (known) return *known;
    const std::shared_ptr<CCrypto> cipher = crypto ? crypto : encryptorForPath(path);
    if (!cipher) return path;
    return appendingPathComponent(deletingLastPathComponent(path), decodedFileName(lastPathComponent(path), cipher));
  }
  if (pathExtension(path) == encryptedFileExtension) return deletingPathExtension(path);
  return path;
}

std::optional<std::string> baseConnection::recordRealPath(const std::string& localPath, const std::string& realPath) {
  if (localPath == realPath) return std::nullopt;
  return synchronizedOn(local2realNamesMap, [&] {
    auto recorded = local2realNamesMap.entries.find(localPath);
    if (recorded != local2realNamesMap.entries.end()) return recorded->second;
    local2realNamesMap.entries[localPath] = realPath;
    real2localNamesMap.entries[realPath] = localPath;
    return realPath;
  });
}

void baseConnection::forgetNamePair(const std::string& realPath) {
  synchronizedOn(local2realNamesMap, [&] {
    auto it = real2localNamesMap.entries.find(realPath);
    if (it == real2localNamesMap.entries.end()) return;
    local2realNamesMap.entries.erase(it->second);
    real2localNamesMap.entries.erase(it);
  });
}

}  // namespace korimo

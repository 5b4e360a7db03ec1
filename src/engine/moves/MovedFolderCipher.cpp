// The hand-over of a moved encrypted folder's cipher and saved password.
#include "engine/PathBadges.h"
#include "engine/baseConnection.h"
#include "foundation/Log.h"
#include "platform/keychain/SecretStore.h"

namespace korimo {

bool baseConnection::moveEncryptorEntries(bool dataMap, const std::string& oldPath, const std::string& newPath) {
  MapTable<std::shared_ptr<CCrypto>>& map = dataMap ? encryptorPathMap : nencryptorPathMap;
  auto found = map.entries.find(oldPath);
  if (found == map.entries.end() || !found->second) return false;
  std::shared_ptr<CCrypto> crypto = found->second;
  map.entries.erase(found);
  map.entries[newPath] = crypto;
  PathBadges& server = pathBadges();
  server.delEncryptedPath(mountPath(), oldPath);
  server.addEncryptedPath(mountPath(), newPath);
  return true;
}

void baseConnection::moveSavedFolderPassword(const std::string& oldPath, const std::string& newPath) {
  const std::string service = keychainServiceName();
  if (service.empty()) return;
  auto saved = platform::SecretStore::get(service, oldPath);
  if (!saved) {
    writeLog("the saved password of " + oldPath + " could not be read: " + saved.error().localizedDescription());
    return;
  }
  if (!saved.value()) return;
  // The old item goes only once the new one is stored: a failure keeps the
  // password where it was rather than losing it.
  if (auto stored = platform::SecretStore::set(service, newPath, *saved.value()); !stored.ok()) {
    writeLog("the saved password of " + oldPath + " could not follow it to " + newPath + ": " +
             stored.error().localizedDescription());
    return;
  }
  (void)platform::SecretStore::remove(service, oldPath);
}

}  // namespace korimo

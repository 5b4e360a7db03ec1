// Bringing the encryption bookkeeping of one folder in line with its marker
// file. Queued on DetectEncrypt by the attribute lookup of a folder only
// while encryptionEnabled() answers true; no connection class of this
// program enables encryption, so it never runs there.
//
// Locks: encryptorPathMap (inside the path tests, the lock and the
// forgetting), one hold at a time; none across the marker look-up or the
// secret store.
#include "engine/baseConnection.h"
#include "engine/CacheConstants.h"
#include "engine/PathBadges.h"
#include "foundation/PathHelpers.h"

namespace korimo {

void baseConnection::detectEncryptedFolder(const std::string& p, const std::string& r) {
  if (!isMounted()) return;
  const bool hasMarker = static_cast<bool>(attributesOfItem(appendingPathComponent(p, encryptedFolderMarkerName), nullptr));
  if (hasMarker) {
    // Anything inside a known encrypted area is known already.
    if (isInLockedFolder(p) || isInEncryptedFolder(p) || isInNameEncryptedFolder(p) ||
        isBeingEncryptedOrDecrypted(r)) {
      return;
    }
    lockFolder(p);
    return;
  }
  // Forgetting needs the folder itself to be registered: losing the marker
  // of an inner folder never unregisters the outer one.
  if (isBeingEncryptedOrDecrypted(r, true)) return;
  if (!isInLockedFolder(p, true) && !isInEncryptedFolder(p, true) && !isInNameEncryptedFolder(p, true)) return;
  // A folder locked with its password saved stays locked: the start found
  // its marker missing while files in it are still stored encrypted, told
  // the user, and keeps the password until the marker is back.
  if (isInLockedFolder(p, true) && savedFolderPassword(p)) return;
  synchronizedOn(encryptorPathMap, [&] {
    lockedPaths.erase(r);
    encryptorPathMap.entries.erase(r);
    nencryptorPathMap.entries.erase(r);
  });
  pathBadges().delLockedPath(mountPath(), r);
  pathBadges().delEncryptedPath(mountPath(), r);
}

}  // namespace korimo

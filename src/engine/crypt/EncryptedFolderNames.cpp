// The names an unlocked encrypted folder gives and takes beside its stored
// forms.
//
// A stored object whose name ends in ".mountencr" (names plain) or
// ".mountencr2" (names encrypted) is the encrypted form of the item the
// folder shows under another name (the suffix dropped, the name decoded),
// while a shown name with such a suffix is stored under that name as it
// is. So such a name is never given to a new item there ("a.txt.mountencr"
// would write plain bytes over the object of "a.txt", "solo.mountencr" would
// be listed as "solo" reading garbage, "a.mountencr2" would take the object
// of a one-letter name), and a lookup of one that is the stored form of
// another item finds nothing, as the listing shows nothing under it. One
// that is no other item's stored form (another client's object) is shown
// as it is, and read and written in the one form its stored name tells
// (cacheObj::holdsCipherText).
//
// In a names-encrypted folder a name is stored as the Base256 text of its
// encrypted bytes (1 to 3 bytes per plain byte) + ".mountencr2"; a stored
// form longer than a name may be would be refused by the storage at every
// upload, and a locked folder could not show it. The form is fixed by the
// name and the folder's cipher, so it is made and measured here.
//
// Locks: none of its own; the state tests and the name pass take theirs,
// one at a time.
#include <cerrno>
#include <string>

#include "engine/baseConnection.h"
#include "engine/crypt/CCrypto.h"
#include "foundation/Constants.h"
#include "foundation/PathHelpers.h"
#include "platform/mounts/NameLength.h"

namespace korimo {

namespace {

bool endsWithExtension(const std::string& name, const char* extension) {
  return name.ends_with(std::string(".") + extension);
}

}  // namespace

Status baseConnection::encryptedFolderTakesName(const std::string& path) {
  if (!encryptionEnabled()) return Status::success();
  const std::string parent = deletingLastPathComponent(path);
  if (!isInEncryptedFolder(parent) && !isInNameEncryptedFolder(parent)) return Status::success();

  const std::string name = lastPathComponent(path);
  if (endsWithExtension(name, encryptedFileExtension) || endsWithExtension(name, encryptedNameFileExtension)) {
    return posixError(EINVAL);
  }

  const std::optional<std::string> root = nameEncryptedRoot(path);
  if (!root || *root == path) return Status::success();
  const std::shared_ptr<CCrypto> cipher = encryptorForPath(path);
  if (!cipher) return Status::success();
  auto stored = encodedFileName(name, cipher);
  if (!stored) return stored.error();
  if (stored->size() > platform::maxNameBytes) return posixError(ENAMETOOLONG);
  return Status::success();
}

bool baseConnection::namesStoredFormOfOtherItem(const std::string& path) {
  if (!encryptionEnabled()) return false;
  const std::string name = lastPathComponent(path);
  const bool dataSuffix = endsWithExtension(name, encryptedFileExtension);
  const bool nameSuffix = endsWithExtension(name, encryptedNameFileExtension);
  if (!dataSuffix && !nameSuffix) return false;

  const std::optional<std::string> root = nameEncryptedRoot(path);
  if (root && *root != path) {
    // Shown as stored only when it decodes to no usable name.
    if (!nameSuffix) return false;
    const std::shared_ptr<CCrypto> cipher = encryptorForPath(path);
    return cipher && decodedFileName(name, cipher) != name;
  }
  // Names plain: every stored ".mountencr" name is shown without it.
  return dataSuffix && isInEncryptedFolder(deletingLastPathComponent(path));
}

}  // namespace korimo

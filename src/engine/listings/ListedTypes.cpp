// The types of a folder's entries as a listing hands them to the kernel, so
// that a walk (find, ls --color) needs no lookup of each name to learn it.
// Only what is known here counts: a file with local changes is a file, and
// the folder's held listing gives the rest; nothing is asked of the
// storage, and a name neither knows keeps no type (the kernel then looks
// it up, as before). Inside encrypted folders the shown names are not the
// listed ones: only the files made here get a type there.
//
// Locks: cachedFiles for each lookup of a file made here; the listing's
// entries each under their own monitor; neither held across the other.
#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "foundation/FolderContent.h"
#include "foundation/PathHelpers.h"
#include "foundation/Unicode.h"

namespace korimo {

std::vector<std::optional<FileType>> baseConnection::knownTypesIn(const OptionalPath& path,
                                                                  const std::vector<std::string>& names) {
  std::vector<std::optional<FileType>> types(names.size());
  if (!path || path->empty()) return types;
  const std::string p = unicode::decomposed(*path).value_or(*path);
  // Outside encrypted folders a folder's listing is kept under its own path.
  const bool namesAsListed = !encryptionEnabled() || (!isInEncryptedFolder(p) && !encryptorForPath(p));
  const std::shared_ptr<folderContent> listing = namesAsListed ? folderContentCache.get(p) : nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (std::shared_ptr<cacheObj> entry = cachedFile(appendingPathComponent(p, names[i]));
        entry && holdsLocalChanges(entry->state())) {
      types[i] = FileType::regular;
      continue;
    }
    if (!listing) continue;
    if (std::shared_ptr<fileAttributes> listed = listing->entry(names[i])) types[i] = listed->attributes().type;
  }
  return types;
}

}  // namespace korimo

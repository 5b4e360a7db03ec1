// Making a folder: created on the remote side at once (at the old name of a
// running move: once that move has ended), then put into the parent's
// cached listing so that it is found and listed before the next reload. The
// mode asked for is kept nowhere; on a shared volume it may refuse the folder
// (engine/mounts/NewItemModes.h).
#include <cerrno>

#include "engine/moves/RunningMove.h"
#include "engine/listings/NewItemNames.h"
#include "engine/mounts/NewItemModes.h"
#include "engine/baseConnection.h"
#include "foundation/PathHelpers.h"
#include "foundation/Unicode.h"

namespace korimo {

Status baseConnection::createDirectory(const OptionalPath& path,
                                       const std::optional<FileAttributeDict>& attributes) {
  if (!path || path->empty()) return inputOutputError("No path");
  if (*path == "/") return posixError(EEXIST);
  const std::string p = unicode::decomposed(*path).value_or(*path);
  if (Status allowed = newItemNameAllowed(p); !allowed) return allowed;
  if (Status allowed = encryptedFolderTakesName(p); !allowed) return allowed;
  if (Status allowed = newItemModeAllowed(platform::ShownItemKind::folder, attributes); !allowed) return allowed;
  auto real = realPathForLocalPath(p, true, true);
  if (!real) return real.error();
  const std::string r = real.value();
  if (Status fits = storageHoldsPath(r, true); !fits) return fits;

  if (isInLockedFolder(p)) return posixError(EROFS);
  if (isBeingEncryptedOrDecrypted(p)) return newItemRefusedByJob(p);
  if (attributesOfItem(p, nullptr)) return posixError(EEXIST);

  // The folder to hold it must exist and be a folder: the store would
  // otherwise make a folder nothing lists.
  auto parent = attributesOfItem(deletingLastPathComponent(p), nullptr);
  if (!parent) return parent.error();
  if (parent->type != FileType::directory) return posixError(ENOTDIR);

  std::shared_ptr<fileAttributes> listed;
  // A new folder at the old name of a running move: it shows at once and is
  // made on the storage once every object of the move has left that name
  // (the move would otherwise take its marker along).
  auto noted = RunningMove::noteFolderMadeAtOldName(*this, p);
  if (!noted) return noted.error();
  if (!noted.value()) {
    auto made = remoteCreateDirectory(r, attributes);
    if (!made) return made.error();
    listed = made.value();
  }
  if (!listed) {
    FileAttributeDict folder;
    folder.type = FileType::directory;
    listed = std::make_shared<abstractFileAttributes>(folder);
  }
  invalidateChangedItem(r, listed);
  return {};
}

}  // namespace korimo

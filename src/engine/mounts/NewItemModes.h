// The mode a create or mkdir asks for, on the FUSE route (the HVD library
// answers for its own route). The volume keeps no mode: a new item shows its
// kind's default (platform/mounts/ItemModes.h). On a volume other users may
// enter ("AllowOthers"), a create asking for less for the group or others
// (`umask 077`, open with 0600, `mkdir -m 700`) would leave the item readable
// to them while the program that made it believes it private: it is refused
// with EPERM, as such a change of mode is, before anything is made.
// Elsewhere only the owner enters the volume and every mode is accepted.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <optional>

#include "engine/mounts/MountOptions.h"
#include "foundation/Error.h"
#include "foundation/FileAttributeDictionary.h"
#include "foundation/Result.h"
#include "platform/mounts/ItemModes.h"

namespace korimo {

inline Status newItemModeAllowed(platform::ShownItemKind kind, const std::optional<FileAttributeDict>& attributes) {
  if (!attributes || !attributes->posixPermissions || !volumesSharedWithOthers()) return Status::success();
  const mode_t shown = platform::shownPermissions(kind, std::nullopt);
  const auto requested = static_cast<mode_t>(*attributes->posixPermissions);
  if (!platform::takesRightFromOthers(shown, requested)) return Status::success();
  return posixError(EPERM);
}

}  // namespace korimo

// The mode and owner every item of a mounted volume shows, on both mount
// routes. Modes and owners are not stored on the service: every item belongs
// to the user who mounted the volume (the process's effective user and
// group); files show 0644, folders 0755 and symbolic links 0777 unless the
// volume's attributes give permissions of their own (a read-only root, an
// item being encrypted). With "AllowOthers" both routes mount with
// default_permissions, so these modes are what keeps other local users to
// reading. Pure functions, safe from any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

namespace korimo::platform {

enum class ShownItemKind { file, folder, symbolicLink };

// Permission bits (07777 at most) of an item of `kind` whose attributes
// give `given` (none: the kind's default).
inline mode_t shownPermissions(ShownItemKind kind, std::optional<std::uint32_t> given) {
  if (given) return static_cast<mode_t>(*given & 07777);
  switch (kind) {
    case ShownItemKind::folder:
      return 0755;
    case ShownItemKind::symbolicLink:
      return 0777;
    case ShownItemKind::file:
      break;
  }
  return 0644;
}

// Whether the mode `requested` takes from the group or other users a right
// an item showing `shown` gives them. The volume keeps no mode, so on a
// volume other users may enter such a mode would promise a privacy the item
// does not have: a change of mode and a create asking for it are refused
// (EPERM) there, before anything changes.
inline bool takesRightFromOthers(mode_t shown, mode_t requested) {
  return ((shown & 077) & ~requested) != 0;
}

struct VolumeOwner {
  uid_t uid;
  gid_t gid;
};

// The owner of every item: the user who mounted the volume.
inline VolumeOwner volumeOwner() { return {::geteuid(), ::getegid()}; }

}  // namespace korimo::platform

// The stat answer of an item of a mounted volume, filled in one place for
// both mount routes (the FUSE layer and the HVD library), from the kind,
// permissions (shownPermissions), size and modification time each route
// learned from its volume. What the service does not keep is made up here,
// the same way on both routes:
// - link counts: 1 for every item. Hard links are not made, and a folder's
//   number of sub-folders is not known: 1 is the value tools read as
//   "unknown", where 2 + sub-folders would let find's leaf optimisation
//   skip folders.
// - access and change times: the modification time (access times are not
//   kept, and nothing but content and names changes on an item).
// Pure function, safe from any thread.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>

#include "platform/mounts/ItemModes.h"

namespace korimo::platform {

struct ShownItem {
  ShownItemKind kind = ShownItemKind::file;
  mode_t permissions = 0;  // permission bits, 07777 at most
  std::uint64_t size = 0;  // bytes; a folder's or a link's as given
  timespec modified{};
};

// Every item shows this link count.
inline constexpr nlink_t shownLinkCount = 1;
// The block size an item shows (st_blksize).
inline constexpr blksize_t shownBlockSize = 4096;

// Fills `st` (all of it; the inode number is left 0 for the route to set).
void fillShownStat(const ShownItem& item, const VolumeOwner& owner, struct stat* st);

}  // namespace korimo::platform

/*
 * Turns an item's kind, permissions, size and time into a zeroed stat structure.
 */
#include "platform/mounts/ShownStat.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace korimo::platform {

void fillShownStat(const ShownItem& item, const VolumeOwner& owner, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  mode_t type = S_IFREG;
  if (item.kind == ShownItemKind::folder) {
    type = S_IFDIR;
  } else if (item.kind == ShownItemKind::symbolicLink) {
    type = S_IFLNK;
  }
  // The mask keeps stray high bits from changing the file type.
  st->st_mode = type | (item.permissions & 07777);
  st->st_nlink = shownLinkCount;
  st->st_uid = owner.uid;
  st->st_gid = owner.gid;
  // A larger size would turn negative in the signed off_t.
  constexpr auto maxSize = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  const std::uint64_t size = std::min(item.size, maxSize);
  st->st_size = static_cast<off_t>(size);
  st->st_blksize = shownBlockSize;
  // Counts units of 512 bytes, rounded up: 1 byte gives 1, 513 bytes give 2. The inner min keeps
  // the sum within off_t.
  st->st_blocks = static_cast<blkcnt_t>((std::min(size, maxSize - 511) + 511) / 512);
  st->st_mtim = item.modified;
  st->st_atim = item.modified;
  st->st_ctim = item.modified;
}

}  // namespace korimo::platform

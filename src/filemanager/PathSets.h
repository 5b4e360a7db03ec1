// The path sets behind the file-manager badges and menus, and the rules read
// from them: the badge of a path, the menu bits a path owes to the sets, the
// pruning of an unmounted volume. Every entry is an absolute path in
// canonical decomposition (NFD); the caller normalises.
//
// Not locked: VQFSyncServer holds its lock around every use.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>

namespace korimo {

// The eight item sets. The transfer group is uploading, waiting,
// downloading, error; the encryption group encrypted, locked, encrypting,
// decrypting. A path may stand in one set of each group at once.
enum class BadgeSet { uploading, downloading, error, waiting, encrypted, locked, encrypting, decrypting };

struct PathSets {
  std::set<std::string>& operator[](BadgeSet which) { return items[static_cast<std::size_t>(which)]; }
  const std::set<std::string>& operator[](BadgeSet which) const { return items[static_cast<std::size_t>(which)]; }

  // The badge name of `path` (the first rule that holds):
  // a failed or uploading item marks itself and every folder above it; a
  // folder being encrypted or decrypted ("upload"), locked ("lock") or
  // encrypted ("unlock") marks itself and, when `isFolder`, the folders
  // inside it; a downloading or waiting item marks only itself.
  std::string badgeForPath(const std::string& path, bool isFolder) const;

  // The menu bits of `path` that come from the sets (every bit but
  // canEncrypt): exactly insideProtectedFolder inside a folder being
  // encrypted or decrypted; encryptedFolder / lockedFolder for an entry of
  // that set, insideProtectedFolder below one; onBucketVolume when
  // `onServiceVolume` and the path lies strictly below a watched volume.
  std::uint64_t menuFlags(const std::string& path, bool onServiceVolume) const;

  // Whether `path` is a watched mount path or lies below one.
  bool insideWatchedVolume(const std::string& path) const;

  // Drops every item entry equal to `mountPath` or below it (the watch list
  // is left alone).
  void prune(const std::string& mountPath);

  // Entries of the eight item sets together.
  std::size_t itemCount() const;

  std::array<std::set<std::string>, 8> items;
  std::set<std::string> watchPaths;  // mount paths of the mounted volumes
};

// Whether `path` equals `base` or lies below it ("/a/b" is below "/a", not
// below "/a/" nor "/ab").
bool isSameOrBelow(const std::string& path, const std::string& base);

}  // namespace korimo

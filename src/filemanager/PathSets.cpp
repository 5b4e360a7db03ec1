/*
 * Answers badge and menu questions by comparing path strings in sorted sets. Two lookups carry
 * most rules: one searches downwards for an entry at or below a path, the other climbs from a path
 * through its parents. Nothing here normalises or locks, so paths must arrive in the stored form
 * and without a trailing slash.
 */
#include "filemanager/PathSets.h"

#include "filemanager/FinderSyncProtocol.h"

namespace korimo {

namespace {

using namespace findersync;

// Some entry of `set` equals `path` or lies below it.
bool holdsPathOrBelow(const std::set<std::string>& set, const std::string& path) {
  if (set.count(path)) return true;
  // The slash keeps siblings out: for "/v/a" the search starts at "/v/a/", past "/v/a-1", and the
  // first entry found decides, as entries sharing a prefix are adjacent.
  const std::string prefix = path + "/";
  auto it = set.lower_bound(prefix);
  return it != set.end() && it->compare(0, prefix.size(), prefix) == 0;
}

// Some entry of `set` is a folder above `path` (not `path` itself).
bool holdsFolderAbove(const std::set<std::string>& set, const std::string& path) {
  std::string p = path;
  for (;;) {
    const auto slash = p.rfind('/');
    // "/v/a/b" tests "/v/a", then "/v", and stops; "/" itself is never looked up.
    if (slash == std::string::npos || slash == 0) return false;
    p.resize(slash);
    if (set.count(p)) return true;
  }
}

// Some entry equals `path`, or (for a folder) is a folder above it.
bool marks(const std::set<std::string>& set, const std::string& path, bool isFolder) {
  return set.count(path) || (isFolder && holdsFolderAbove(set, path));
}

}  // namespace

bool isSameOrBelow(const std::string& path, const std::string& base) {
  if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
  return path.size() == base.size() || path[base.size()] == '/';
}

std::string PathSets::badgeForPath(const std::string& path, bool isFolder) const {
  const PathSets& s = *this;
  // The order settles conflicts: a folder holding one failed and one uploading file shows "error".
  if (holdsPathOrBelow(s[BadgeSet::error], path)) return badge::error;
  if (holdsPathOrBelow(s[BadgeSet::uploading], path)) return badge::upload;
  if (marks(s[BadgeSet::encrypting], path, isFolder)) return badge::upload;
  if (marks(s[BadgeSet::decrypting], path, isFolder)) return badge::upload;
  if (marks(s[BadgeSet::locked], path, isFolder)) return badge::lock;
  if (marks(s[BadgeSet::encrypted], path, isFolder)) return badge::unlock;
  if (s[BadgeSet::downloading].count(path)) return badge::download;
  if (s[BadgeSet::waiting].count(path)) return badge::wait;
  return badge::none;
}

std::uint64_t PathSets::menuFlags(const std::string& path, bool onServiceVolume) const {
  const PathSets& s = *this;
  for (BadgeSet jobs : {BadgeSet::decrypting, BadgeSet::encrypting}) {
    // A running job hides the other bits, so the answer is exactly 8.
    if (s[jobs].count(path) || holdsFolderAbove(s[jobs], path)) return insideProtectedFolder;
  }
  std::uint64_t flags = 0;
  // The folder's own bit first, then whether it lies inside another one of
  // the same kind (which answers at once).
  if (s[BadgeSet::encrypted].count(path)) flags |= encryptedFolder;
  if (holdsFolderAbove(s[BadgeSet::encrypted], path)) return flags | insideProtectedFolder;
  // Locked entries are consulted only when the path is not itself an encrypted entry.
  if (flags == 0) {
    if (s[BadgeSet::locked].count(path)) flags |= lockedFolder;
    if (holdsFolderAbove(s[BadgeSet::locked], path)) return flags | insideProtectedFolder;
  }
  if (onServiceVolume) {
    for (const std::string& volume : watchPaths) {
      // The size test excludes the mount point itself. An encrypted folder below it answers 4 + 64
      // = 68.
      if (path.size() > volume.size() && isSameOrBelow(path, volume)) {
        flags |= onBucketVolume;
        break;
      }
    }
  }
  return flags;
}

bool PathSets::insideWatchedVolume(const std::string& path) const {
  for (const std::string& volume : watchPaths) {
    if (isSameOrBelow(path, volume)) return true;
  }
  return false;
}

void PathSets::prune(const std::string& mountPath) {
  for (BadgeSet which : {BadgeSet::waiting, BadgeSet::downloading, BadgeSet::uploading, BadgeSet::error,
                        BadgeSet::encrypted, BadgeSet::locked, BadgeSet::encrypting, BadgeSet::decrypting}) {
    auto& set = (*this)[which];
    // Erased separately, because names like "/v-1" sort between "/v" and "/v/".
    set.erase(mountPath);
    const std::string prefix = mountPath + "/";
    auto it = set.lower_bound(prefix);
    while (it != set.end() && it->compare(0, prefix.size(), prefix) == 0) it = set.erase(it);
  }
}

std::size_t PathSets::itemCount() const {
  std::size_t n = 0;
  for (const auto& set : items) n += set.size();
  return n;
}

}  // namespace korimo

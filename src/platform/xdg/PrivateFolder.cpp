#include "platform/xdg/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace korimo::platform {

namespace fs = std::filesystem;

namespace {

Status refused(const fs::path& level, const std::string& why) {
  return makeError(posixErrorDomain, EACCES,
                   "The folder " + level.string() + " " + why + "; nothing is written into it");
}

// Gives the folder `level` mode `mode` through a handle that follows no
// link, after checking that it is this user's folder.
Status makeOwnPrivate(const fs::path& level, mode_t mode) {
  int fd = ::open(level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    struct stat st {};
    if (code == ELOOP || (::lstat(level.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
      return refused(level, "is a symbolic link");
    }
    if (code == ENOTDIR) return refused(level, "is not a folder");
    return posixError(code);
  }
  struct stat st {};
  Status result;
  if (::fstat(fd, &st) != 0) {
    result = posixError(errno);
  } else if (st.st_uid != ::geteuid()) {
    result = refused(level, "belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  } else if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    result = posixError(errno);
  }
  ::close(fd);
  return result;
}

}  // namespace

Status makePrivateFolder(const fs::path& folder, int ownLevels, mode_t folderMode) {
  std::vector<fs::path> levels;
  fs::path partial;
  for (const auto& part : folder.lexically_normal()) {
    if (part.empty()) continue;
    partial /= part;
    levels.push_back(partial);
  }
  const std::size_t own = static_cast<std::size_t>(std::max(ownLevels, 0));
  const std::size_t firstOwn = levels.size() > own ? levels.size() - own : 0;
  // The usual case, a folder made before: only its own levels are looked
  // at (a folder asked for on every request costs no walk from the root).
  // Should one have gone meanwhile, the walk below makes it again.
  struct stat st {};
  if (!levels.empty() && ::stat(levels.back().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    Status checked;
    for (std::size_t i = firstOwn; i < levels.size() && checked; ++i) {
      checked = makeOwnPrivate(levels[i], i + 1 == levels.size() ? folderMode : 0700);
    }
    if (checked || !isNotFound(checked.error())) return checked;
  }
  // From the top down, so that nothing is made below a level that was
  // refused, nor through a link.
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const bool made = ::mkdir(levels[i].c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
      return posixError(errno);
    }
    // A level made here gets 0700 even under a umask that takes away the
    // owner's own bits.
    if (made || i >= firstOwn) {
      if (Status fixed = makeOwnPrivate(levels[i], i + 1 == levels.size() ? folderMode : 0700); !fixed) return fixed;
    }
  }
  return {};
}

Status makeMissingFolders(const fs::path& folder) { return makePrivateFolder(folder, 0); }

}  // namespace korimo::platform

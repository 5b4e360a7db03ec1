#include "engine/mounts/MountPointChoice.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "engine/AppDelegateServices.h"
#include "foundation/Error.h"
#include "foundation/FormatDirectives.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "foundation/RankedMutex.h"
#include "platform/mounts/MountTable.h"

namespace korimo {

namespace {

// Most names tried for a folder moved aside before the place is passed by.
constexpr int leftOverNamesTried = 100;

RankedMutex choiceMu{lockRank::leaf, "choiceMu"};
// protects the following
std::set<std::string> chosenThisRun;

// Whether anything is at `path`: a file, a folder, a dangling link, or a
// mount point whose server is gone (lstat then fails with ENOTCONN).
bool somethingAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

// Whether `path` is a folder (not a link to one) with nothing in it.
bool isEmptyFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// Renames what is at `path` to a free "<path> (left over)" name (never
// replacing anything); answers the new path.
std::optional<std::string> moveAside(const std::string& path) {
  for (int k = 1; k <= leftOverNamesTried; ++k) {
    const std::string target = path + (k == 1 ? " (left over)" : " (left over " + std::to_string(k) + ")");
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) {
      writeLog("what is at " + path + " cannot be moved aside: " + posixError(errno).localizedDescription());
      return std::nullopt;
    }
  }
  writeLog("what is at " + path + " cannot be moved aside: every name for it is taken");
  return std::nullopt;
}

struct Place {
  bool usable = false;
  std::optional<std::string> movedTo;  // what was there went here
};

// What the place `path` offers a volume (choiceMu held).
Place look(const std::string& path) {
  if (chosenThisRun.count(path)) return {!somethingAt(path), std::nullopt};
  // A mount point is taken, whatever its state; asked before anything is
  // looked up at the path, which a stuck volume might not answer.
  if (platform::isMountPoint(path)) return {};
  if (!somethingAt(path)) return {true, std::nullopt};
  if (isEmptyFolder(path)) {
    writeLog("the empty folder " + path + " left by an earlier run is mounted on again");
    return {true, std::nullopt};
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};  // a dead mount point, say
  auto movedTo = moveAside(path);
  if (!movedTo) return {};
  writeLog("found at the place of a volume and moved aside, untouched: " + path + " is now " + *movedTo);
  return {true, movedTo};
}

void tellMovedAside(const std::string& name, const std::string& path, const std::string& movedTo) {
  const std::vector<std::string> texts = {path, name, movedTo};
  const std::string detail = fillDirectives(Localizer::localizedStringForKey("volume-folder-moved-notif-detail"),
                                            [&](std::size_t n, char kind) -> std::optional<std::string> {
                                              if (n >= texts.size() || (kind != '@' && kind != 's')) return std::nullopt;
                                              return texts[n];
                                            });
  appDelegate().showNotification(Localizer::localizedStringForKey("volume-folder-moved-notif"), detail);
}

}  // namespace

std::string chooseMountPoint(const std::string& folder, const std::string& name) {
  std::string path = appendingPathComponent(folder, name);
  std::optional<std::string> movedTo;
  {
    std::lock_guard hold(choiceMu);
    for (int k = 1;; ++k) {
      Place place = look(path);
      if (place.usable) {
        movedTo = std::move(place.movedTo);
        break;
      }
      path = appendingPathComponent(folder, name + " " + std::to_string(k));
    }
    chosenThisRun.insert(path);
  }
  if (movedTo) tellMovedAside(name, path, *movedTo);
  return path;
}

}  // namespace korimo

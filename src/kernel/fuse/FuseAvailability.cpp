/*
 * Decides whether a FUSE mount can work by trying what it needs: it opens the device and searches
 * a PATH value for the helper program. The check without arguments gathers the device path, PATH
 * and effective user of the process and hands them to the one with arguments. A failure comes back
 * as a text and a cause.
 */
#include "kernel/fuse/FuseAvailability.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "foundation/Error.h"
#include "foundation/RankedMutex.h"

namespace korimo::platform {

bool programOnPath(const std::string& name, const std::optional<std::string>& searchPath) {
  const std::string folders = searchPath.value_or("/usr/bin:/bin");
  std::size_t start = 0;
  // The `<=` lets a trailing colon count as one more, empty entry: for "/bin:" (5 characters) the
  // last pass has start = 5 and end = 5 and looks in ".".
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::filesystem::path folder = end > start ? folders.substr(start, end - start) : ".";
    if (::access((folder / name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The whole last field must match, so "nodev\tfusectl" does not count. A list that cannot be read
// gives false, which checkFuseAvailability() reports as moduleNotLoaded.
bool kernelListsFuse(const std::string& filesystemsList) {
  std::ifstream list(filesystemsList);
  std::string line;
  while (std::getline(list, line)) {
    // "nodev\tfuse" or "\tfuse": the name is the line's last field.
    const auto at = line.find_last_of(" \t");
    if (line.substr(at == std::string::npos ? 0 : at + 1) == "fuse") return true;
  }
  return false;
}

FuseAvailability checkFuseAvailability(const std::string& device, const std::optional<std::string>& searchPath,
                                       bool isRoot, const std::string& filesystemsList) {
  using Cause = FuseProblem::Cause;
  const bool helper = programOnPath("fusermount3", searchPath);
  int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since building the text below may change errno.
    const int code = errno;
    Cause cause = Cause::other;
    std::string seen = device + " cannot be opened (" + posixError(code).localizedDescription() + ")";
    if (code == ENOENT || code == ENODEV || code == ENXIO) {
      if (!helper) {
        cause = Cause::packageMissing;
      } else if (kernelListsFuse(filesystemsList)) {
        // What was seen, not a guess: the kernel has FUSE, the node is gone.
        cause = Cause::deviceMissing;
        seen += ", though " + filesystemsList + " lists fuse";
      } else {
        cause = Cause::moduleNotLoaded;
      }
    } else if (code == EACCES || code == EPERM) {
      cause = Cause::permissionDenied;
    }
    return {false, seen, cause};
  }
  ::close(fd);
  if (!isRoot && !helper) {
    return {false, "the program fusermount3 is not installed", Cause::packageMissing};
  }
  return {true, {}, Cause::other};
}

namespace {

struct DeviceSetting {
  RankedMutex mu{lockRank::leaf, "the FUSE device setting mu"};
  // protected by mu
  std::string path = "/dev/fuse";
};

DeviceSetting& deviceSetting() {
  // Allocated once and not freed, so threads still running at process exit can use its mutex.
  static auto* setting = new DeviceSetting();
  return *setting;
}

}  // namespace

std::string fuseDevicePath() {
  std::lock_guard hold(deviceSetting().mu);
  return deviceSetting().path;
}

void setFuseDevicePath(std::string path) {
  std::lock_guard hold(deviceSetting().mu);
  // An empty path restores the default.
  deviceSetting().path = path.empty() ? std::string("/dev/fuse") : std::move(path);
}

FuseAvailability checkFuseAvailability() {
  const char* path = std::getenv("PATH");
  // fuseDevicePath() returns a copy, so its mutex is free again before the device is opened.
  return checkFuseAvailability(fuseDevicePath(), path ? std::optional<std::string>(path) : std::nullopt, ::geteuid() == 0);
}

}  // namespace korimo::platform

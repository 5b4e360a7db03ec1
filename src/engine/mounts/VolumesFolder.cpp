#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/mounts/MountOptions.h"
#include "engine/baseMount.h"
#include "foundation/Log.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/PathHelpers.h"
#include "foundation/UserDefaults.h"
#include "platform/xdg/XdgPaths.h"

namespace korimo {

namespace {

constexpr const char* volumesFolderName = ".KorimoClient";

// Logs once when a folder above the volumes folder keeps other users out:
// the setting cannot share the volumes then (this program leaves the
// modes of the user's own folders alone).
void warnIfClosedToOthers(const std::string& folder) {
  static std::atomic<bool> warned{false};
  std::string path = folder;
  while (!path.empty()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
      if (!warned.exchange(true)) {
        writeLog("other users cannot reach the shared volumes: " + path + " is closed to them");
      }
      return;
    }
    if (path == "/") return;
    path = deletingLastPathComponent(path);
  }
}

}  // namespace

std::string volumesFolder() {
  std::string folder = appendingPathComponent(platform::homeDirectory(), volumesFolderName);
  // Mount points of the user's private storage: only the owner may look in.
  // Volumes shared with other users need a folder they can pass through
  // (but still not list).
  const bool shared = volumesSharedWithOthers();
  const mode_t mode = shared ? 0711 : 0700;
  std::error_code ec;
  std::filesystem::create_directories(deletingLastPathComponent(folder), ec);
  // Errors (it exists, say) are ignored: a mount below it fails and says so.
  (void)::mkdir(folder.c_str(), mode);
  // The mode past the umask, and again whenever the setting changed.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) != mode && ::chmod(folder.c_str(), mode) != 0) {
    writeLog("the volumes folder " + folder + " keeps its mode: " + std::strerror(errno));
  }
  if (shared) warnIfClosedToOthers(deletingLastPathComponent(folder));
  // The kernel's mount table names mount points by their resolved paths;
  // mount points made here must read the same, or the mount notices would
  // not find their connections.
  auto resolved = std::filesystem::canonical(folder, ec);
  if (!ec) folder = resolved.string();
  standardUserDefaults().setObject(folder, rawValue(MountPreferencesKeys::VolumesPath));
  return folder;
}

}  // namespace korimo

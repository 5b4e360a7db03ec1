// The volumes folder: made private (0700, or 0711 while volumes are shared
// with other users), never reached through a link; a link or another user's
// folder at its name is set aside, and while that cannot be done no volume
// is mounted (volumesFolderRefusal() says why).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/PrivatePlaces.h"
#include "engine/mounts/MountOptions.h"
#include "engine/baseMount.h"
#include "foundation/Log.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/PathHelpers.h"
#include "foundation/RankedMutex.h"
#include "foundation/UserDefaults.h"
#include "platform/xdg/PrivateFolder.h"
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

// Why the volumes folder was last refused ("" while it is in order).
RankedMutex refusalMu{lockRank::leaf, "volumesFolder refusalMu"};
// protects the following
std::string refusal;

// Keeps `why` as the refusal; answers whether it is new (not the one kept).
bool noteRefusal(const std::string& why) {
  std::lock_guard hold(refusalMu);
  return std::exchange(refusal, why) != why;
}

}  // namespace

std::string volumesFolder() {
  const std::string folder = appendingPathComponent(platform::homeDirectory(), volumesFolderName);
  // Mount points of the user's private storage: only the owner may look in.
  // Volumes shared with other users need a folder they can pass through
  // (but still not list). The mode is set (past the umask, and again
  // whenever the setting changed) through a handle that follows no link.
  const bool shared = volumesSharedWithOthers();
  const mode_t mode = shared ? 0711 : 0700;
  Status made = platform::makePrivateFolder(folder, 1, mode);
  if (!made && made.error().code == EACCES) {
    // A link or another user's folder at the name: set aside, never
    // followed nor written into.
    const std::string aside = folder + ".refused-" + std::to_string(::time(nullptr));
    if (::rename(folder.c_str(), aside.c_str()) == 0) {
      writeLog(made.error().localizedDescription() + ". It was set aside as " + aside +
               ", and a new volumes folder is used in its place");
      made = platform::makePrivateFolder(folder, 1, mode);
    }
  }
  if (!made) {
    std::string why = made.error().localizedDescription();
    if (!why.starts_with("The folder ")) why = "The folder " + folder + " cannot be made private: " + why;
    if (noteRefusal(why)) writeLog(why + ". No volume is mounted there");
    return {};
  }
  (void)noteRefusal({});
  if (shared) warnIfClosedToOthers(deletingLastPathComponent(folder));
  // The kernel's mount table names mount points by their resolved paths;
  // mount points made here must read the same, or the mount notices would
  // not find their connections.
  std::error_code ec;
  auto resolved = std::filesystem::canonical(folder, ec);
  const std::string answer = ec ? folder : resolved.string();
  standardUserDefaults().setObject(answer, rawValue(MountPreferencesKeys::VolumesPath));
  return answer;
}

std::string volumesFolderRefusal() {
  std::lock_guard hold(refusalMu);
  return refusal;
}

}  // namespace korimo

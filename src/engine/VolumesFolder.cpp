#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "engine/baseMount.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/PathHelpers.h"
#include "foundation/UserDefaults.h"
#include "platform/xdg/XdgPaths.h"

namespace korimo {

namespace {

constexpr const char* volumesFolderName = ".KorimoClient";

}  // namespace

std::string volumesFolder() {
  std::string folder = appendingPathComponent(platform::homeDirectory(), volumesFolderName);
  // Mount points of the user's private storage: only the owner may look in.
  // An existing folder is left as it is.
  std::error_code ec;
  std::filesystem::create_directories(deletingLastPathComponent(folder), ec);
  // Errors (it exists, say) are ignored: a mount below it fails and says so.
  (void)::mkdir(folder.c_str(), 0700);
  // The kernel's mount table names mount points by their resolved paths;
  // mount points made here must read the same, or the mount notices would
  // not find their connections.
  auto resolved = std::filesystem::canonical(folder, ec);
  if (!ec) folder = resolved.string();
  standardUserDefaults().setObject(folder, rawValue(MountPreferencesKeys::VolumesPath));
  return folder;
}

}  // namespace korimo

/*
 * Builds the option list for a FUSE mount from the connection's name and icon and from two user
 * settings. The settings are read at each call, so a change reaches the list built for the next
 * mount.
 */
#include "engine/mounts/MountOptions.h"

#include <cstdio>

#include "engine/baseConnection.h"
#include "foundation/Constants.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/UserDefaults.h"

namespace korimo {

std::vector<std::string> fuseMountOptions(const baseConnection& connection) {
  auto& defaults = standardUserDefaults();
  char timeout[32];
  // One decimal is always written: a daemonTimeout of 30 gives "31.0".
  std::snprintf(timeout, sizeof timeout, "%.1f", daemonTimeout + 1.0);

  std::vector<std::string> options;
  options.push_back("volname=" + connection.mountVolumeName());
  options.push_back(std::string("daemon_timeout=") + timeout);
  options.push_back("volicon=" + connection.connectionClass().iconPath());
  options.push_back("auto_cache");
  options.push_back("noreadahead");
  if (!defaults.boolForKey(rawValue(MountPreferencesKeys::MountAsNetwork))) {
    options.push_back("local");
  }
  // The two go together: with allow_other alone, the kernel would not check file modes itself.
  if (volumesSharedWithOthers()) {
    options.push_back("allow_other");
    options.push_back("default_permissions");
  }
  return options;
}

bool volumesSharedWithOthers() {
  return standardUserDefaults().boolForKey(rawValue(MountPreferencesKeys::AllowOthers));
}

}  // namespace korimo

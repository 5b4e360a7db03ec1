// The option strings a connection's volume is mounted with through the FUSE
// layer, in this order: "volname=<volume name>", "daemon_timeout=31.0",
// "volicon=<icon path>", "auto_cache", "noreadahead", then "local" unless
// the setting "MountAsNetwork" is on, then, only when the setting
// "AllowOthers" is on, "allow_other" and "default_permissions" (other local
// users may enter the volume, and the kernel holds them to the modes the
// volume shows; with the setting off only the owner gets in).
#pragma once

#include <string>
#include <vector>

namespace korimo {

class baseConnection;

std::vector<std::string> fuseMountOptions(const baseConnection& connection);

// The setting "AllowOthers": whether other local users may enter the volumes
// (both routes mount with allow_other and default_permissions then, and the
// volumes folder is passable for them).
bool volumesSharedWithOthers();

}  // namespace korimo

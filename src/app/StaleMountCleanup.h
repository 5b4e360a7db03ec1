// Clean-up of the volumes folder an earlier run left behind. Mounts below it
// are detached, then every entry is removed with rmdir only, and only once it
// is no longer a mount point; nothing is ever deleted through a mount, and a
// folder that still holds files stays. Run it only while holding the
// InstanceLock: another running client's volumes are not stale.
//
// No locks; runs on the caller's thread with bounded waits (each forced
// unmount at most `unmountTimeoutMs`).
#pragma once

#include <string>

namespace korimo {

struct StaleMountReport {
  int unmounted = 0;  // mounts detached
  int removed = 0;    // folders removed
  int kept = 0;       // entries left in place (busy, not empty, not a folder)
};

StaleMountReport cleanUpStaleMounts(const std::string& volumesFolderPath, int unmountTimeoutMs = 10000);

}  // namespace korimo

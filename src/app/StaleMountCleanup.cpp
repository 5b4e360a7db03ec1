#include "app/StaleMountCleanup.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

#include "foundation/Log.h"
#include "platform/mounts/MountTable.h"

namespace korimo {

StaleMountReport cleanUpStaleMounts(const std::string& volumesFolderPath, int unmountTimeoutMs) {
  StaleMountReport report;
  std::string prefix = volumesFolderPath;
  if (prefix.empty() || prefix == "/") return report;
  if (prefix.back() != '/') prefix += '/';

  // Deepest first, so a mount inside another goes before its parent.
  std::vector<std::string> stale;
  for (const auto& point : platform::currentMountPoints()) {
    if (std::string_view(point).starts_with(prefix)) stale.push_back(point);
  }
  std::sort(stale.begin(), stale.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& point : stale) {
    Status detached = platform::forceUnmount(point, unmountTimeoutMs);
    if (detached.ok()) {
      ++report.unmounted;
    } else {
      writeLog("stale mount not detached: " + point + " (" + detached.error().localizedDescription() + ")");
    }
  }

  std::error_code ec;
  std::vector<std::string> entries;
  for (std::filesystem::directory_iterator it(volumesFolderPath, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path().string());
  }
  for (const auto& entry : entries) {
    if (platform::isMountPoint(entry)) {
      if (platform::forceUnmount(entry, unmountTimeoutMs).ok()) ++report.unmounted;
    }
    // rmdir only, after checking it is no longer a mount point: a live
    // mount (EBUSY) or a folder with files (ENOTEMPTY) stays as it is.
    if (platform::removeMountFolder(entry).ok()) {
      ++report.removed;
    } else {
      ++report.kept;
    }
  }
  if (platform::removeMountFolder(volumesFolderPath).ok()) ++report.removed;
  return report;
}

}  // namespace korimo

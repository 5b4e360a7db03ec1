/*
 * Finds the data folder from an environment setting or, failing that, from where the running
 * executable lies.
 */
#include "platform/resources/DataDirectory.h"

#include <cstdlib>
#include <string>
#include <system_error>


namespace korimo::platform {

namespace fs = std::filesystem;

std::optional<fs::path> executableDirectory() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> dataDirectory() {
  if (const char* env = std::getenv("KORIMO_DATA_DIR"); env != nullptr && env[0] != '\0') {
    return fs::path(env);
  }
  auto exeDir = executableDirectory();
  if (!exeDir) return std::nullopt;
  const fs::path candidates[] = {
      *exeDir / ".." / "share" / installedDataFolderName,
      *exeDir / "share" / installedDataFolderName,
  };
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // With the error code, a folder that is missing or cannot be examined is passed over instead
    // of throwing. Normalising works on the text alone: /opt/k/bin/../share becomes /opt/k/share.
    if (fs::is_directory(candidate, ec)) return candidate.lexically_normal();
  }
  return std::nullopt;
}

}  // namespace korimo::platform

// The client's own folders, where a test looks at what it left behind.
#pragma once

#include <filesystem>

#include "platform/xdg/XdgPaths.h"

namespace korimo::test {

// The files waiting for upload and their records.
inline std::filesystem::path uploadsFolder() {
  return std::filesystem::path(platform::dataHome()) / "korimo-client" / ".uploads";
}

}  // namespace korimo::test

/*
 * Forwards each question to the free function of the same name.
 */
#include "platform/resources/PlatformDataFolders.h"

#include "platform/resources/DataDirectory.h"
#include "platform/resources/UserLanguage.h"
#include "platform/xdg/XdgPaths.h"

namespace korimo::platform {

// The platform:: qualifier is needed here and below: without it the name would find the member
// itself and recurse without end.
std::string PlatformDataFolders::homeDirectory() const { return platform::homeDirectory(); }

std::optional<std::filesystem::path> PlatformDataFolders::dataDirectory() const {
  return platform::dataDirectory();
}

std::vector<std::string> PlatformDataFolders::preferredLanguageCandidates() const {
  return platform::preferredLanguageCandidates();
}

}  // namespace korimo::platform

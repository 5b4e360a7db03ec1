// The platform's answer to foundation's DataFolders: the home folder from
// the environment (XdgPaths.h), the installed data folder (DataDirectory.h)
// and the languages of the locale environment (UserLanguage.h). Reads the
// environment on every call; no state, no lock.
#pragma once

#include "foundation/DataFolders.h"

namespace korimo::platform {

class PlatformDataFolders final : public DataFolders {
 public:
  std::string homeDirectory() const override;
  std::optional<std::filesystem::path> dataDirectory() const override;
  std::vector<std::string> preferredLanguageCandidates() const override;
};

}  // namespace korimo::platform

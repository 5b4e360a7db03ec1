#include "app/DataFolderCheck.h"

#include <filesystem>
#include <system_error>

#include "foundation/Log.h"
#include "foundation/StringsBundle.h"
#include "platform/resources/DataDirectory.h"

namespace korimo {

std::optional<std::string> checkDataFolder() {
  const auto folder = platform::dataDirectory();
  const std::string where = folder ? folder->string() : std::string("(none found beside the program)");
  writeLog("data folder: " + where);
  std::error_code ec;
  const bool tables = folder && std::filesystem::is_regular_file(*folder / "strings" / std::string(developmentLanguage) /
                                                                     (std::string(defaultStringsTable) + ".json"),
                                                                 ec);
  if (tables) return std::nullopt;
  writeLog("the string tables are missing from the data folder " + where);
  return "Korimo cannot find its data folder with its texts and images (looked for " + where +
         "). Install Korimo again.";
}

}  // namespace korimo

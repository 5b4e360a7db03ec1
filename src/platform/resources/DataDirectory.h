// Where the program's installed data (string tables, icons) lives.
#pragma once

#include <filesystem>
#include <optional>

namespace korimo::platform {

// The name of the installed data folder (under share/).
inline constexpr const char* installedDataFolderName = "korimo-client-resources";

// The installed data folder, first match of:
//   1. $KORIMO_DATA_DIR when set and not empty (answered even when it does
//      not exist, so a wrong setting shows up as missing resources rather than
//      silently picking another copy);
//   2. <folder of the running executable>/../share/korimo-client-resources
//      (installed layout and build tree: bin/ next to share/);
//   3. <folder of the running executable>/share/korimo-client-resources.
// The name differs from the program's folder name on purpose: installed
// under ~/.local, share/korimo-client is $XDG_DATA_HOME/korimo-client, the
// user's folder that holds the files waiting for upload.
// Candidates 2 and 3 count only when they are existing folders. Answers none
// when nothing matches. Reads the environment on every call; thread-safe.
std::optional<std::filesystem::path> dataDirectory();

// The folder of the running executable (from /proc/self/exe); none when the
// link cannot be read.
std::optional<std::filesystem::path> executableDirectory();

}  // namespace korimo::platform

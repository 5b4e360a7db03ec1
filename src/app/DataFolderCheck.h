// The program's installed data (string tables, images, icons) is looked up
// once at start: its folder is logged, and when the folder or its English
// string table is missing the user is told (in fixed English words: the
// translations are what is missing).
//
// No state, no locks; any thread.
#pragma once

#include <optional>
#include <string>

namespace korimo {

// Logs the data folder in use; answers the text for the user when the data
// cannot be found, none when it is in place.
std::optional<std::string> checkDataFolder();

}  // namespace korimo

// The freedesktop base folders, read from the environment on every call so
// tests can point them at temporary folders.
#pragma once

#include <string>

namespace korimo::platform {

// The user's home folder: $HOME, else the password database entry.
std::string homeDirectory();
// $XDG_CONFIG_HOME or ~/.config
std::string configHome();
// $XDG_DATA_HOME or ~/.local/share
std::string dataHome();
// $XDG_CACHE_HOME or ~/.cache
std::string cacheHome();
// $XDG_STATE_HOME or ~/.local/state
std::string stateHome();
// $XDG_RUNTIME_DIR, else /tmp
std::string runtimeDirectory();
// The program's folder for this session's runtime files (the single-
// instance lock): "$XDG_RUNTIME_DIR/korimo-client", else, with no runtime
// folder of the session, the program's folder in the state home
// ("~/.local/state/korimo-client"): a folder in the user's own home, which
// no other user can make first (any name in /tmp can be taken by anyone).
// Only named here; the caller makes it private.
std::string programRuntimeFolder();

// The program's own folder below one of the base folders.
inline constexpr const char* applicationFolderName = "korimo-client";

}  // namespace korimo::platform

// Whether the program has a display to show its tray and windows on, told
// before the toolkit would end the process with an abort: a platform chosen
// in QT_QPA_PLATFORM, a Wayland display in the environment, or an X11 one
// that answers (a DISPLAY naming no server that takes this client is none).
//
// No state, no locks; any thread.
#pragma once

#include <optional>
#include <string>

namespace korimo {

// The exit status of a start without a display.
inline constexpr int noDisplayExitStatus = 1;

// The line to print on standard error when no display can be found; none
// when one is there (or a platform is chosen).
std::optional<std::string> missingDisplayText();

}  // namespace korimo

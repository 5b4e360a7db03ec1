// Telling the user, once at start, that the settings file could not be read:
// which saved settings took its place (and from when), and where the
// damaged file is kept. Any thread; no state of its own.
#pragma once

#include <optional>
#include <string>

namespace korimo {

// The title and detail of the notice for the program's settings store, none
// when the settings file was read (or is not a settings file of its own).
std::optional<std::pair<std::string, std::string>> settingsRestoreNotice();

// Shows settingsRestoreNotice() as a desktop notification, when there is one.
void tellAboutRestoredSettings();

}  // namespace korimo

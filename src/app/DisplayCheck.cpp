#include "app/DisplayCheck.h"

#include <cstdlib>

namespace korimo {

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::optional<std::string> missingDisplayText() {
  if (isSet("QT_QPA_PLATFORM") || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY")) return std::nullopt;
  return "korimo-client: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set): start it in a desktop "
         "session, where it shows its icon in the tray";
}

}  // namespace korimo

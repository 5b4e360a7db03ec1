#include "app/DisplayCheck.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace korimo {

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Whether the X server named by `display` takes a client (its socket
// answers and it accepts this user's authorization).
bool x11DisplayAnswers(const char* display) {
  xcb_connection_t* connection = xcb_connect(display, nullptr);
  const bool answers = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return answers;
}

std::string missingText(const std::string& why) {
  return "korimo-client: no display found (" + why +
         "): start it in a desktop session, where it shows its icon in the tray";
}

}  // namespace

std::optional<std::string> missingDisplayText() {
  if (isSet("QT_QPA_PLATFORM") || isSet("WAYLAND_DISPLAY")) return std::nullopt;
  if (!isSet("DISPLAY")) return missingText("neither DISPLAY nor WAYLAND_DISPLAY is set");
  const char* display = std::getenv("DISPLAY");
  if (x11DisplayAnswers(display)) return std::nullopt;
  return missingText("the display \"" + std::string(display) + "\" in DISPLAY does not answer");
}

}  // namespace korimo

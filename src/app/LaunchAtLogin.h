// Launch at login through the freedesktop autostart folder: an enabled
// login item is the desktop entry $XDG_CONFIG_HOME/autostart/korimo-client.desktop
// whose Exec line starts this program with the argument "auto"; a disabled
// one is the absence of that file. A program started by scripts/run.sh
// (which names itself in KORIMO_RUN_SCRIPT) is started through run.sh at
// login too, so that it gets the same service settings (and the local test
// service that run.sh starts).
//
// Lock: one process-wide mutex in LaunchAtLogin.cpp serialises sync(), so
// that reading the "auto-launch" preference and applying it happen as one
// step (two quick flips cannot leave the file out of line with the
// preference). It is held only for the short file write or removal.
#pragma once

#include <string>

#include "foundation/Result.h"

namespace korimo {

class LaunchAtLogin {
 public:
  LaunchAtLogin() = delete;

  // The file name of the desktop entry in the autostart folder.
  static constexpr const char* desktopFileName = "korimo-client.desktop";

  // $XDG_CONFIG_HOME/autostart/korimo-client.desktop (read from the
  // environment on every call).
  static std::string autostartFilePath();

  // The program's own executable (/proc/self/exe), the one running now,
  // wherever it was installed; empty when unknown.
  static std::string currentExecutable();

  // What the entry starts: the run.sh named in KORIMO_RUN_SCRIPT when that
  // is an absolute path to an executable regular file, else
  // currentExecutable().
  static std::string launcher();

  // The text of the desktop entry that starts `executable` with "auto". The
  // path is quoted and escaped by the desktop-entry rules when it needs it.
  // Fails for an empty path, a relative path or one with a line break or
  // another control character.
  static Result<std::string> desktopEntryText(const std::string& executable);

  // Writes the entry for `executable` atomically (temporary file, fsync,
  // rename), or removes it (a missing file is success).
  static Status setEnabled(bool enabled, const std::string& executable = launcher());

  // Whether the entry exists.
  static bool isEnabled();

  // Brings the autostart entry in line with the "auto-launch" preference,
  // read when this runs. Errors are logged and answered.
  static Status sync();

  // Submits sync() to the global queue and returns at once (menu action and
  // start-up; never call the file work on the user-interface thread).
  static void syncAsync();
};

}  // namespace korimo

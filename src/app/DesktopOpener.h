// Opens a folder (or file) with the desktop's own choice of program through
// xdg-open, and tells the user when that failed: xdg-open missing, or
// ending with an error (no program set up for folders, ...). A success is
// silent; an xdg-open still running after a while counts as one (some
// desktops keep it until the program it started ends).
//
// GUI thread only (the child is watched by a timer there). No locks.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace korimo {

class DesktopOpener {
 public:
  DesktopOpener() = delete;

  // How long a running xdg-open is watched for a failure.
  static constexpr std::chrono::milliseconds failureWindow{15000};

  // Starts xdg-open for `path`. `failed`, when given, receives the text of
  // a failure instead of the alert that is shown otherwise.
  static void open(const std::string& path, std::function<void(const std::string& detail)> failed = {});

  // The user's words for an xdg-open that ended with `status`.
  static std::string describeExitStatus(int status);
};

}  // namespace korimo

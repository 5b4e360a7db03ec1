#include "app/CommandLine.h"

#include <array>
#include <filesystem>
#include <string_view>

namespace korimo {

namespace {

std::string baseName(const std::string& programName) {
  std::string name = std::filesystem::path(programName).filename().string();
  return name.empty() ? std::string("korimo-client") : name;
}

// Options the toolkit reads itself (a session manager restarts a program
// with "-session <id>").
bool isToolkitOptionWithValue(std::string_view argument) {
  static constexpr std::array<std::string_view, 6> names = {"platform", "display", "session", "style", "name", "title"};
  if (argument.starts_with("--")) {
    argument.remove_prefix(2);
  } else if (argument.starts_with("-")) {
    argument.remove_prefix(1);
  } else {
    return false;
  }
  for (std::string_view name : names) {
    if (argument == name) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

std::string commandLineUsage(const std::string& programName) {
  const std::string name = baseName(programName);
  return "Usage: " + name + " [auto]\n" +
         "       " + name + " --help | --version\n"
         "\n"
         "Korimo mounts the buckets of your Korimo account as folders and shows its\n"
         "menu in the system tray (or in a window when the desktop has no tray).\n"
         "Starting it again while it runs brings its window to the front.\n"
         "\n"
         "  auto        start as at login: mount the saved connections, open no window\n"
         "  --help      show this text and exit\n"
         "  --version   show the version and exit\n";
}

std::optional<int> handleCommandLine(const std::string& programName, const std::vector<std::string>& arguments,
                                     std::FILE* out, std::FILE* err) {
  for (const std::string& argument : arguments) {
    if (argument == "--help" || argument == "-h") {
      std::fputs(commandLineUsage(programName).c_str(), out);
      std::fflush(out);
      return 0;
    }
    if (argument == "--version") {
      std::fprintf(out, "%s %s\n", baseName(programName).c_str(), KORIMO_VERSION);
      std::fflush(out);
      return 0;
    }
  }
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "auto") continue;
    if (isToolkitOptionWithValue(argument) && i + 1 < arguments.size()) {
      ++i;
      continue;
    }
    const bool option = !argument.empty() && argument.front() == '-';
    std::fprintf(err, "%s: %s '%s'\n", baseName(programName).c_str(), option ? "unknown option" : "unknown argument",
                 argument.c_str());
    std::fputs(commandLineUsage(programName).c_str(), err);
    std::fflush(err);
    return commandLineUsageError;
  }
  return std::nullopt;
}

}  // namespace korimo

// The program's command line, read before anything else runs (before the
// log file takes standard output): "--help" and "--version" answer on the
// terminal and end the program, anything unknown ends it with the usage on
// standard error. The only argument the program itself takes is "auto"
// (given by the autostart entry at login).
//
// No state, no locks.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace korimo {

// The exit status of a command line that was refused.
inline constexpr int commandLineUsageError = 2;

// The usage text (ends with a line break).
std::string commandLineUsage(const std::string& programName);

// The process arguments without the program name.
std::vector<std::string> programArguments(int argc, char** argv);

// Reads `arguments` (without the program name). The toolkit's own options
// that take a value ("-platform", "-display", "-session", "-style", "-name",
// "-title", also with two dashes) are passed over with their value. Answers the exit status
// when the program must end at once (0 after --help or --version, 2 after an
// unknown argument), having written its answer to `out` or `err`; none when
// the program should start.
std::optional<int> handleCommandLine(const std::string& programName, const std::vector<std::string>& arguments,
                                     std::FILE* out, std::FILE* err);

}  // namespace korimo

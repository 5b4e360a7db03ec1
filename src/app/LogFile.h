// The program's one log file: $XDG_STATE_HOME/korimo-client/KorimoClient.log
// (mode 0600). At start a file grown past logTrimThreshold keeps only its last
// logKeptTail bytes; then standard output and standard error are reopened on
// it in append mode, so every line the process writes ends up there.
//
// No locks: prepareLogFile() runs once, before any other thread exists.
#pragma once

#include <cstdint>
#include <string>

namespace korimo {

inline constexpr std::uint64_t logTrimThreshold = 10485760;  // 10 MiB
inline constexpr std::uint64_t logKeptTail = 1048576;        // 1 MiB

// The log file's path (read from the environment on every call).
std::string logFilePath();

// Trims the file at `path` when it is strictly larger than logTrimThreshold:
// afterwards it holds exactly its former last logKeptTail bytes. The tail is
// written to a temporary file beside it and renamed over it, so a failure at
// any step leaves the old file whole. A file that changed size while it was
// read is left alone. Answers whether the file was trimmed.
bool trimLogFile(const std::string& path);

// Makes the log folder (0700), trims the file, creates it with mode 0600 and
// reopens standard output and standard error on it for appending. Failures
// are silent: the program starts anyway.
void prepareLogFile();

}  // namespace korimo

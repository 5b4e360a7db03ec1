// The signals that ask the program to end (SIGTERM, what `kill` and a
// desktop session at logout send; SIGINT, Ctrl+C; SIGHUP, a closed terminal)
// handed over to ordinary code. The handler does nothing but write the
// signal number into a pipe (write(2) is async-signal-safe, errno is kept);
// the program reads the pipe where it may do real work: the Qt event loop
// through a socket notifier on stopSignalFd(), or a blocking wait.
//
// Process-wide; installStopSignals() is idempotent and thread-safe. The
// pipe holds signals that arrive before anyone reads it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "foundation/Result.h"

namespace korimo::platform {

// Installs the handlers of the three signals and answers the pipe's
// (non-blocking) read end.
Result<int> installStopSignals();
// The read end once installed, else -1.
int stopSignalFd();
// Takes one signal number from the pipe without blocking; none when empty.
std::optional<int> takeStopSignal();
// Waits for a stop signal, at most `timeout` (none: without a bound).
std::optional<int> waitForStopSignal(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
// "SIGTERM", "SIGINT", "SIGHUP", else "signal <n>".
std::string stopSignalName(int signo);

}  // namespace korimo::platform

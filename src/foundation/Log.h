// The program's one log sink. Lines go to standard error, which the program
// entry redirects into the log file. There are no levels.
#pragma once

#include <string_view>

namespace korimo {

// Writes one line: a timestamp, the process name and ids, then `message`.
// One write(2) per line, so lines of different threads never interleave.
// Never pass a secret (password, key, token) to it.
void writeLog(std::string_view message);

// The engine's trace hook: writes nothing anywhere.
inline void debugLog(std::string_view /*message*/, std::string_view /*function*/ = {}) {}

}  // namespace korimo

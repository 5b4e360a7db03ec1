// The client holds the user's password and keys in memory. A crash must not
// write them to disk: the process is made not dumpable and its core file
// limit is set to nothing, for the whole process, before any secret is
// read. Side effect: other processes of the same user can no longer attach
// to it with ptrace or read its memory through /proc (root still can).
#pragma once

namespace korimo::platform {

// Turns core dumps off for this process (and what it starts afterwards
// inherits the limit). Answers whether both steps took; called first thing
// in main(), before any thread starts.
bool keepOutOfCoreDumps();

}  // namespace korimo::platform

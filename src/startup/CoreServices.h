// Plugs the implementations of the upper layers into the interfaces the
// lower layers own, once at the start of a process (the program, the test
// binaries, the benchmark mount), before anything else of ours runs:
// - foundation's data folders and settings store: the platform layer's
//   environment answers and its JSON settings file;
// - the engine's badge sink: the file-manager server;
// - the engine's mount factory: the kernel adapters (the FUSE layer and
//   the HVD route).
// Main thread, once; not thread-safe against other calls into the layers.
#pragma once

namespace korimo {

void installCoreServices();

}  // namespace korimo

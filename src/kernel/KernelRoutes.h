// The engine's kernel adapters on this machine: the FUSE layer
// (fuse/FuseFileSystem.h) and the HVD route (hvd.h over the HVD library in
// hvd/). The program plugs them into the engine at start.
#pragma once

#include "engine/mounts/KernelAdapters.h"

namespace korimo {

KernelAdapters kernelRoutes();

}  // namespace korimo

// What a volume adds to libfuse's traffic with the kernel, on both routes:
// parallel lookups in the INIT answer (ParallelLookups.h) and a new inode
// for a file another client replaced (EntryGenerations.h).
#pragma once

struct fuse;

namespace korimo::platform {

// To be called after fuse_mount() and before the session's loop starts.
// False (and nothing changed) when libfuse takes no such I/O hook.
bool hookDeviceTraffic(struct fuse* session);

}  // namespace korimo::platform

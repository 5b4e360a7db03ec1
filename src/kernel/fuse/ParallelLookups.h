// Lets the kernel send lookups and listings of one folder at once.
//
// The kernel runs lookups and readdirs of a folder one at a time unless
// the filesystem's answer to its INIT request carries FUSE_PARALLEL_DIROPS.
// libfuse 3.14 (Debian 12's) turns the capability on by default but never
// puts the flag in that answer, so every lookup in a folder waits for the
// one before it: a name whose lookup waits for a slow service holds up
// every other name of its folder, even those answered from what is held
// here. This adds the flag on the answer's way to the kernel, when the
// kernel offered it and libfuse wants it; a libfuse that sets it already is
// left as it is.
#pragma once

struct fuse;

namespace korimo::platform {

// To be called after fuse_mount() and before the session's loop starts.
// False (and nothing changed) when libfuse takes no such I/O hook.
bool letFolderLookupsRunAtOnce(struct fuse* session);

}  // namespace korimo::platform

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
// left as it is. The device hooks (DeviceHooks.h) call both.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace korimo::platform {

// Notes an INIT request among the `length` bytes just read from the device
// `fd`.
void noteInitRequest(int fd, const void* request, std::size_t length);
// Adds the flag to the answer in `iov` when it is the answer to the INIT
// request noted for `fd`.
void addParallelFlag(int fd, struct iovec* iov, int count);

}  // namespace korimo::platform

/*
 * Puts two functions between libfuse and the FUSE device, so that a request is noted and rewritten
 * after it is read and an answer is adjusted before it is written.
 */
#include "kernel/fuse/DeviceHooks.h"

#define FUSE_USE_VERSION 314
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/uio.h>
#include <unistd.h>

#include "kernel/fuse/EntryGenerations.h"
#include "kernel/fuse/ParallelLookups.h"

namespace korimo::platform {

namespace {

ssize_t readRequest(int fd, void* buffer, std::size_t length, void* /*userdata*/) {
  const ssize_t n = ::read(fd, buffer, length);
  // At an end or error no hook runs, so libfuse sees the result and errno of read() unchanged.
  if (n <= 0) return n;
  noteRequestServed(fd, buffer, static_cast<std::size_t>(n));
  noteInitRequest(fd, buffer, static_cast<std::size_t>(n));
  return n;
}

ssize_t writeAnswer(int fd, struct iovec* iov, int count, void* /*userdata*/) {
  addParallelFlag(fd, iov, count);
  // Edits the buffers in place, so it must come before writev().
  stampGeneration(fd, iov, count);
  return ::writev(fd, iov, count);
}

}  // namespace

bool hookDeviceTraffic(struct fuse* session) {
  struct fuse_session* se = fuse_get_session(session);
  if (se == nullptr) return false;
  const int fd = fuse_session_fd(se);
  if (fd < 0) return false;
  struct fuse_custom_io io {};
  io.read = readRequest;
  io.writev = writeAnswer;
  return fuse_session_custom_io(se, &io, fd) == 0;
}

}  // namespace korimo::platform

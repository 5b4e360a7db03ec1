#include "kernel/fuse/ParallelLookups.h"

#define FUSE_USE_VERSION 314
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <linux/fuse.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

namespace korimo::platform {

namespace {

// The INIT request each session's device has read and not answered yet, by
// descriptor: its unique number and the flags the kernel offered.
//
// Lock: gInitsMu guards gInits alone, held for a look or a change, never
// across a read or a write of the device. gWaiting counts its entries so
// that every other answer skips the lock.
struct OfferedInit {
  std::uint64_t unique = 0;
  std::uint64_t offered = 0;
};
std::mutex gInitsMu;
std::map<int, OfferedInit> gInits;  // guarded by gInitsMu
std::atomic<int> gWaiting{0};

ssize_t readRequest(int fd, void* buffer, std::size_t length, void* /*userdata*/) {
  const ssize_t n = ::read(fd, buffer, length);
  if (n < static_cast<ssize_t>(sizeof(fuse_in_header) + offsetof(fuse_init_in, flags) + sizeof(std::uint32_t))) {
    return n;
  }
  fuse_in_header header{};
  std::memcpy(&header, buffer, sizeof header);
  if (header.opcode != FUSE_INIT) return n;
  fuse_init_in init{};
  const std::size_t body = std::min(static_cast<std::size_t>(n) - sizeof header, sizeof init);
  std::memcpy(&init, static_cast<const char*>(buffer) + sizeof header, body);
  std::uint64_t offered = init.flags;
  if ((init.flags & FUSE_INIT_EXT) != 0 && body >= offsetof(fuse_init_in, flags2) + sizeof init.flags2) {
    offered |= static_cast<std::uint64_t>(init.flags2) << 32;
  }
  std::lock_guard lock(gInitsMu);
  // A descriptor of a session that ended before its answer may be in use
  // again: the newer request replaces what it left.
  if (gInits.insert_or_assign(fd, OfferedInit{header.unique, offered}).second) ++gWaiting;
  return n;
}

// Adds the flag to the INIT answer in `iov` when it is that answer.
void addParallelFlag(int fd, struct iovec* iov, int count) {
  if (count < 2 || iov[0].iov_len < sizeof(fuse_out_header)) return;
  fuse_out_header header{};
  std::memcpy(&header, iov[0].iov_base, sizeof header);
  OfferedInit init;
  {
    std::lock_guard lock(gInitsMu);
    auto found = gInits.find(fd);
    if (found == gInits.end() || found->second.unique != header.unique) return;
    init = found->second;
    gInits.erase(found);
    --gWaiting;
  }
  if (header.error != 0 || (init.offered & FUSE_PARALLEL_DIROPS) == 0) return;
  if (iov[1].iov_len < offsetof(fuse_init_out, flags) + sizeof(std::uint32_t)) return;
  auto* answer = static_cast<char*>(iov[1].iov_base) + offsetof(fuse_init_out, flags);
  std::uint32_t flags = 0;
  std::memcpy(&flags, answer, sizeof flags);
  flags |= FUSE_PARALLEL_DIROPS;
  std::memcpy(answer, &flags, sizeof flags);
}

ssize_t writeAnswer(int fd, struct iovec* iov, int count, void* /*userdata*/) {
  if (gWaiting.load(std::memory_order_relaxed) > 0) addParallelFlag(fd, iov, count);
  return ::writev(fd, iov, count);
}

}  // namespace

bool letFolderLookupsRunAtOnce(struct fuse* session) {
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

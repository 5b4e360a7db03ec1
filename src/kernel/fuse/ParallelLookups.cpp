#include "kernel/fuse/ParallelLookups.h"

#include <linux/fuse.h>
#include <sys/uio.h>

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

}  // namespace

void noteInitRequest(int fd, const void* buffer, std::size_t n) {
  if (n < sizeof(fuse_in_header) + offsetof(fuse_init_in, flags) + sizeof(std::uint32_t)) return;
  fuse_in_header header{};
  std::memcpy(&header, buffer, sizeof header);
  if (header.opcode != FUSE_INIT) return;
  fuse_init_in init{};
  const std::size_t body = std::min(n - sizeof header, sizeof init);
  std::memcpy(&init, static_cast<const char*>(buffer) + sizeof header, body);
  std::uint64_t offered = init.flags;
  if ((init.flags & FUSE_INIT_EXT) != 0 && body >= offsetof(fuse_init_in, flags2) + sizeof init.flags2) {
    offered |= static_cast<std::uint64_t>(init.flags2) << 32;
  }
  std::lock_guard lock(gInitsMu);
  // A descriptor of a session that ended before its answer may be in use
  // again: the newer request replaces what it left.
  if (gInits.insert_or_assign(fd, OfferedInit{header.unique, offered}).second) ++gWaiting;
}

void addParallelFlag(int fd, struct iovec* iov, int count) {
  if (gWaiting.load(std::memory_order_relaxed) == 0) return;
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

}  // namespace korimo::platform

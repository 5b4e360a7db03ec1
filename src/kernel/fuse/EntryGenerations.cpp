#include "kernel/fuse/EntryGenerations.h"

#include <linux/fuse.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "kernel/fuse/ItemNumbers.h"

namespace korimo::platform {

namespace {

constexpr unsigned kGenerationShift = 32;
constexpr std::uint64_t kNodeMask = (std::uint64_t{1} << kGenerationShift) - 1;

// The request this thread serves: whether its answer names an item, whether
// its node is the item it is about (not a folder to look a name up in), the
// generation its node carried, and the generation the volume gave for the
// item its answer names.
struct Served {
  std::uint64_t unique = 0;
  bool namesItem = false;
  bool aboutItsNode = false;
  std::uint64_t requestGeneration = 0;
  std::uint64_t answerGeneration = 0;
};
thread_local Served tServed;

// device, libfuse's node number -> the generation last given out for it
// (entries only for nodes of a renewed item)
std::mutex gRenewedMu;
std::map<std::pair<int, std::uint64_t>, std::uint64_t> gRenewed;  // guarded by gRenewedMu
std::atomic<std::size_t> gRenewedCount{0};

// Whether a successful answer to `opcode` starts with a fuse_entry_out.
bool answerNamesItem(std::uint32_t opcode) {
  switch (opcode) {
    case FUSE_LOOKUP:
    case FUSE_MKNOD:
    case FUSE_MKDIR:
    case FUSE_SYMLINK:
    case FUSE_LINK:
    case FUSE_CREATE:
      return true;
    default:
      return false;
  }
}

// Whether the node of a request with `opcode` is a folder the request
// looks into or changes, rather than the item the request is about.
bool nodeIsAFolderOfTheItem(std::uint32_t opcode) {
  return answerNamesItem(opcode) || opcode == FUSE_UNLINK || opcode == FUSE_RMDIR || opcode == FUSE_RENAME ||
         opcode == FUSE_RENAME2;
}

std::uint64_t load64(const char* at) {
  std::uint64_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void store64(char* at, std::uint64_t value) { std::memcpy(at, &value, sizeof value); }

// Takes the generation out of the node number at `at` (when the request
// holds it); answers the generation it carried.
std::uint64_t unstamp(char* request, std::size_t length, std::size_t at) {
  if (at + sizeof(std::uint64_t) > length) return 0;
  const std::uint64_t node = load64(request + at);
  store64(request + at, node & kNodeMask);
  return node >> kGenerationShift;
}

}  // namespace

void answerItemGeneration(const ItemNumbers& numbers, const char* path) {
  if (path == nullptr) return;
  tServed.answerGeneration = numbers.generationOf(path);
}

bool servingAnEarlierInode(const ItemNumbers& numbers, const char* path) {
  if (path == nullptr || !tServed.aboutItsNode) return false;
  return numbers.generationOf(path) != tServed.requestGeneration;
}

void noteRequestServed(int /*fd*/, void* buffer, std::size_t length) {
  tServed = Served{};
  if (length < sizeof(fuse_in_header)) return;
  auto* request = static_cast<char*>(buffer);
  fuse_in_header header{};
  std::memcpy(&header, request, sizeof header);
  tServed.unique = header.unique;
  tServed.namesItem = answerNamesItem(header.opcode);
  tServed.aboutItsNode = !nodeIsAFolderOfTheItem(header.opcode);
  tServed.requestGeneration = unstamp(request, length, offsetof(fuse_in_header, nodeid));
  const std::size_t body = sizeof header;
  switch (header.opcode) {
    case FUSE_LINK:
      (void)unstamp(request, length, body + offsetof(fuse_link_in, oldnodeid));
      break;
    case FUSE_RENAME:
      (void)unstamp(request, length, body + offsetof(fuse_rename_in, newdir));
      break;
    case FUSE_RENAME2:
      (void)unstamp(request, length, body + offsetof(fuse_rename2_in, newdir));
      break;
    case FUSE_COPY_FILE_RANGE:
      (void)unstamp(request, length, body + offsetof(fuse_copy_file_range_in, nodeid_out));
      break;
    case FUSE_BATCH_FORGET: {
      fuse_batch_forget_in batch{};
      if (length < body + sizeof batch) break;
      std::memcpy(&batch, request + body, sizeof batch);
      std::size_t at = body + sizeof batch;
      for (std::uint32_t i = 0; i < batch.count && at + sizeof(fuse_forget_one) <= length; ++i) {
        (void)unstamp(request, length, at + offsetof(fuse_forget_one, nodeid));
        at += sizeof(fuse_forget_one);
      }
      break;
    }
    default:
      break;
  }
}

void stampGeneration(int fd, struct iovec* iov, int count) {
  if (count < 2 || iov[0].iov_len < sizeof(fuse_out_header)) return;
  fuse_out_header header{};
  std::memcpy(&header, iov[0].iov_base, sizeof header);
  if (header.unique == 0) {
    // A notice: one about a node's pages and size is about the inode the
    // kernel now holds for the item, that of its last generation.
    if (header.error != FUSE_NOTIFY_INVAL_INODE || gRenewedCount.load(std::memory_order_relaxed) == 0) return;
    if (iov[1].iov_len < sizeof(fuse_notify_inval_inode_out)) return;
    auto* notice = static_cast<char*>(iov[1].iov_base);
    const std::uint64_t node = load64(notice + offsetof(fuse_notify_inval_inode_out, ino));
    std::lock_guard lock(gRenewedMu);
    auto found = gRenewed.find({fd, node});
    if (found != gRenewed.end()) {
      store64(notice + offsetof(fuse_notify_inval_inode_out, ino), node | (found->second << kGenerationShift));
    }
    return;
  }
  // A notice this thread sends while it serves a request is no answer.
  if (!tServed.namesItem || header.unique != tServed.unique) return;
  const Served served = std::exchange(tServed, Served{});
  if (header.error != 0 || iov[1].iov_len < sizeof(fuse_entry_out)) return;
  // libfuse writes the entry as one piece after the header.
  auto* entry = static_cast<char*>(iov[1].iov_base);
  const std::uint64_t node = load64(entry + offsetof(fuse_entry_out, nodeid));
  // A negative entry (no node) names nothing.
  if (node == 0 || (node >> kGenerationShift) != 0) return;
  if (served.answerGeneration != 0 || gRenewedCount.load(std::memory_order_relaxed) != 0) {
    std::lock_guard lock(gRenewedMu);
    if (served.answerGeneration != 0) {
      gRenewed[{fd, node}] = served.answerGeneration;
    } else {
      // libfuse gave the number to another item.
      gRenewed.erase({fd, node});
    }
    gRenewedCount.store(gRenewed.size(), std::memory_order_relaxed);
  }
  if (served.answerGeneration == 0) return;
  store64(entry + offsetof(fuse_entry_out, nodeid), node | (served.answerGeneration << kGenerationShift));
}

}  // namespace korimo::platform

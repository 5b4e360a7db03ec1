// Dropping the pages the kernel keeps of one file of a mounted volume, on
// the route that serves it: the FUSE layer (an invalidation of the item)
// or the HVD library (the same, through its handle); and starting a new
// inode for a file another client replaced.
#include "engine/baseConnection.h"
#include "engine/mounts/KernelAdapters.h"

namespace korimo {

void baseConnection::renewKernelItem(const std::optional<std::string>& path, const std::string& r,
                                     std::string gone) {
  if (!mountPath()) return;
  if (gone.size() >= 2 && gone.front() == '"' && gone.back() == '"') gone = gone.substr(1, gone.size() - 2);
  const std::string p = path ? *path : localPathForRealPath(r);
  // At once, so that a lookup answered after this gives the new inode; the
  // invalidation that makes the kernel look again waits for the queue.
  if (auto fs = fuse()) {
    fs->renewItem(p, gone);
  } else if (auto handle = hvdHandle()) {
    kernelAdapters().renewHVD(*handle, p, gone);
  }
  dropKernelPages(r);
}

void baseConnection::dropKernelPages(const std::string& r) {
  if (!mountPath()) return;
  std::weak_ptr<baseConnection> weak = weak_from_this();
  // On notify_changes_queue: the kernel may hold the file's pages locked
  // while a read of them waits here, and the notice waits for those pages.
  notify_changes_queue->async([weak, r] {
    auto self = weak.lock();
    if (!self) return;
    const std::string path = self->localPathForRealPath(r);
    if (auto fs = self->fuse()) {
      fs->invalidatePath(path);
      return;
    }
    if (auto handle = self->hvdHandle()) kernelAdapters().invalidateHVD(*handle, path);
  });
}

}  // namespace korimo

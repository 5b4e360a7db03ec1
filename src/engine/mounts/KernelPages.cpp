// Dropping the pages the kernel keeps of one file of a mounted volume, on
// the route that serves it: the FUSE layer (an invalidation of the item)
// or the HVD library (the same, through its handle).
#include "engine/baseConnection.h"
#include "engine/mounts/KernelAdapters.h"

namespace korimo {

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

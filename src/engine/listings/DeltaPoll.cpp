// Applying remote changes: the poll timer of the class set-up runs
// applyDelta on each connection's deltaQueue (one poll at a time per
// connection); the changes go through invalidation, and the folders whose
// contents changed are dropped from the kernel's caches of a mounted volume.
// While the service is taken for out of reach, each poll first asks it
// (askService), so that the end of an outage is seen within one interval.
#include <set>
#include <vector>

#include "engine/baseConnection.h"
#include "engine/mounts/KernelAdapters.h"
#include "foundation/PathHelpers.h"
#include "platform/http/ServiceLink.h"

namespace korimo {

PathSet baseConnection::newPathSet() { return {}; }

void baseConnection::applyDelta() {
  if (!platform::serviceReachable()) askService();
  PathSet changes = newPathSet();
  if (changes.empty()) return;
  std::set<std::string> touched;
  for (const auto& [path, attributes] : changes) {
    if (attributes) {
      invalidateChangedItem(path, attributes);
      if (attributes->isDirectory()) touched.insert(path);
    } else {
      invalidateRemovedItem(path);
    }
    touched.insert(deletingLastPathComponent(path));
  }
  if (!touched.empty()) notifyFinderOfChanges(std::vector<std::string>(touched.begin(), touched.end()));
}

void baseConnection::notifyFinderOfChanges(const std::vector<std::string>& paths) {
  if (!mountPath()) return;
  // Never blocks the caller: the kernel is told on notify_changes_queue.
  std::weak_ptr<baseConnection> weak = weak_from_this();
  notify_changes_queue->async([weak, paths] {
    auto self = weak.lock();
    if (!self) return;
    // Only a volume served by the FUSE layer has kernel caches to drop here.
    auto fs = self->fuse();
    if (!fs) return;
    for (const std::string& path : paths) fs->invalidatePath(self->localPathForRealPath(path));
  });
}

}  // namespace korimo

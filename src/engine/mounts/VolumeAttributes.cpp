// The attributes of the whole volume: answered at once from a small cache
// of 45-second entries that refresh themselves in the background, so a
// statfs never waits for the network.
#include <vector>

#include "engine/baseConnection.h"

namespace korimo {

namespace {

FileSystemAttributeDict defaultVolumeAttributes() {
  FileSystemAttributeDict d;
  d.freeSize = 1000000000000ULL;
  d.size = 2000000000000ULL;
  return d;
}

}  // namespace

FileSystemAttributeDict baseConnection::attributesOfFileSystem(const OptionalPath& path) {
  const std::string key = (!path || path->empty()) ? std::string("/") : *path;
  bool queueRefresh = false;
  std::shared_ptr<fileSystemAttributes> trigger;

  FileSystemAttributeDict answer = synchronizedOn(fsAttributesCache, [&] {
    auto& entries = fsAttributesCache.entries;
    auto found = entries.find(key);
    if (found != entries.end() && found->second) {
      trigger = found->second;
      if (trigger->isExpired()) {
        trigger->changeUpdatingNow([&](bool& updating) {
          if (!updating) {
            updating = true;
            queueRefresh = true;
          }
        });
      }
      return trigger->attributes();
    }
    // A miss also sweeps entries nobody asked about for an hour.
    for (auto it = entries.begin(); it != entries.end();) {
      if (!it->second || it->second->isStale()) {
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    trigger = std::make_shared<fileSystemAttributes>(defaultVolumeAttributes());
    trigger->setUpdatingNow(true);
    entries[key] = trigger;
    queueRefresh = true;
    return defaultVolumeAttributes();
  });

  if (queueRefresh) {
    std::weak_ptr<baseConnection> weak = weak_from_this();
    fuseTimeoutQueue->addOperation([weak, key, trigger] {
      auto self = weak.lock();
      if (!self) return;
      auto fresh = self->remoteFileSystemAttributes(key);
      synchronizedOn(self->fsAttributesCache, [&] {
        if (fresh.ok() && fresh.value()) {
          self->fsAttributesCache.entries[key] = fresh.value();
        } else {
          // The entry must not stay marked as refreshing: the next question
          // after its expiry queues a new attempt.
          trigger->setUpdatingNow(false);
        }
      });
    });
  }
  return answer;
}

}  // namespace korimo

/*
 * Keeps a single map from key to shared client, built on first use, and hands out shared_ptr
 * copies under the lock, so a client a caller has looked up outlives its removal from the map.
 */
#include "platform/s3/S3ClientRegistry.h"

#include <map>
#include <mutex>

#include "foundation/RankedMutex.h"
#include "platform/s3/S3Api.h"

namespace korimo::platform {
namespace {

struct Registry {
  RankedMutex lock{lockRank::s3ClientRegistry, "S3ClientRegistry lock"};
  // protects the following
  std::map<std::string, std::shared_ptr<S3Api>> clients;
};

Registry& registry() {
  static auto* shared = new Registry;  // never destroyed: used until exit
  return *shared;
}

}  // namespace

void registerS3Client(const std::string& key, std::shared_ptr<S3Api> client) {
  // Declared before the guard and so destroyed after it: if this holds the last reference, the
  // client's destructor runs with the mutex released. removeS3Client does the same.
  std::shared_ptr<S3Api> replaced;
  auto& r = registry();
  std::lock_guard hold(r.lock);
  auto& slot = r.clients[key];
  replaced.swap(slot);
  slot = std::move(client);
}

std::shared_ptr<S3Api> registeredS3Client(const std::string& key) {
  auto& r = registry();
  std::lock_guard hold(r.lock);
  auto it = r.clients.find(key);
  return it == r.clients.end() ? nullptr : it->second;
}

void removeS3Client(const std::string& key) {
  std::shared_ptr<S3Api> removed;
  auto& r = registry();
  std::lock_guard hold(r.lock);
  if (auto it = r.clients.find(key); it != r.clients.end()) {
    removed = std::move(it->second);
    r.clients.erase(it);
  }
}

}  // namespace korimo::platform

#include "backend/ServiceClassBridge.h"

#include <functional>
#include <mutex>

#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "foundation/Log.h"
#include "foundation/RankedMutex.h"

namespace korimo {

namespace {

struct BridgeSlot {
  RankedMutex mu{lockRank::leaf, "the service-class bridge mu"};
  // protects the following
  std::shared_ptr<ServiceClassBridge> bridge = std::make_shared<ServiceClassBridge>();
};

BridgeSlot& slot() {
  static auto* s = new BridgeSlot;
  return *s;
}

// The last answers of the bounded reads, given again while the backend is
// busy logging in.
struct LastSeen {
  RankedMutex mu{lockRank::leaf, "the service-class bridge mu"};
  // protects the following
  bool loggedIn = false;
  nlohmann::json items = nlohmann::json::array();
};

LastSeen& lastSeen() {
  static auto* s = new LastSeen;
  return *s;
}

// Runs `body` under availableBucketsLock() when it can be taken within the
// GUI thread's bound; answers whether it ran.
bool withBackendLockBounded(const std::function<void()>& body) {
  return withAvailableBucketsLockWithin(guiLockWait, body);
}

}  // namespace

void ServiceClassBridge::classSetup() { korimoConnectionClass().classSetup(); }

nlohmann::json ServiceClassBridge::connectionItems() {
  // The class's own lookup takes the credentials lock without a bound; it is
  // asked only once the lock was seen free (a re-login starting in between
  // is the rare case that still waits for it).
  if (!withBackendLockBounded([] {})) {
    debugLog("the service is busy logging in: showing the last connections", "connectionItems");
    std::lock_guard g(lastSeen().mu);
    return lastSeen().items;
  }
  nlohmann::json items = korimoConnectionClass().connectionItems();
  std::lock_guard g(lastSeen().mu);
  lastSeen().items = items;
  return items;
}

bool ServiceClassBridge::isLoggedIn() {
  bool loggedIn = false;
  if (!withBackendLockBounded([&] {
        const auto& key = sharedCredentials().AccessKeyId;
        loggedIn = key.has_value() && !key->empty();
      })) {
    std::lock_guard g(lastSeen().mu);
    return lastSeen().loggedIn;
  }
  std::lock_guard g(lastSeen().mu);
  lastSeen().loggedIn = loggedIn;
  return loggedIn;
}

Status ServiceClassBridge::mount(const ConnectionOptions& options) {
  return korimoConnectionClass().mountChecked(options);
}

void ServiceClassBridge::logout() { korimoConnectionClass().logout(); }

std::shared_ptr<ServiceClassBridge> serviceClass() {
  std::lock_guard g(slot().mu);
  return slot().bridge;
}

void setServiceClass(std::shared_ptr<ServiceClassBridge> bridge) {
  if (!bridge) bridge = std::make_shared<ServiceClassBridge>();
  std::lock_guard g(slot().mu);
  slot().bridge = std::move(bridge);
}

nlohmann::json connectionRootItems() {
  nlohmann::json items = nlohmann::json::array();
  nlohmann::json offered = serviceClass()->connectionItems();
  if (offered.is_array()) {
    for (const auto& item : offered) items.push_back(item);
  }
  return items;
}

}  // namespace korimo

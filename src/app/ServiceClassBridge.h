// The shell's one door to the storage service's connection class
// ("KorimoConnection", korimoConnectionClass()). Tests install a fake.
//
// Lock: the installed bridge is guarded by an internal mutex, never held
// while one of its operations runs. classSetup, mount and logout may block on
// the network and must run off the GUI thread. isLoggedIn and
// connectionItems are called on the GUI thread: they wait for the backend's
// availableBucketsLock at most a quarter second (guiLockWait) and answer
// the last value they saw when it stays busy.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/ConnectionOptions.h"
#include "foundation/Result.h"

namespace korimo {

inline constexpr const char* serviceClassName = "KorimoConnection";

class ServiceClassBridge {
 public:
  virtual ~ServiceClassBridge() = default;
  virtual std::string className() const { return serviceClassName; }
  // The engine's set-up, then the service's: saved buckets, the re-login
  // with the stored credentials. Blocks on the network.
  virtual void classSetup();
  // {"MountFSClassName", "MountFSOptions", "MountFSLabel"} per saved bucket.
  virtual nlohmann::json connectionItems();
  // Whether a non-empty access key is held (somebody is logged in).
  virtual bool isLoggedIn();
  // The menu's mount: the cancel error when logged out, else the mount's
  // error ("Mount failed", code -1, when the engine did not mount).
  virtual Status mount(const ConnectionOptions& options);
  // Forgets the account's saved connections and the stored keys.
  virtual void logout();
};

// The bridge in use (the generic one until replaced).
std::shared_ptr<ServiceClassBridge> serviceClass();
void setServiceClass(std::shared_ptr<ServiceClassBridge> bridge);

// The service class's connection items as a new list.
nlohmann::json connectionRootItems();

}  // namespace korimo

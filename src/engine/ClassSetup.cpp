// The engine's one-time set-up: the remote-change poll (which also gives
// back stale listings) and upload pump timers, the choice of mount route,
// and the registration of the mount notices' handlers
// (mounts/MountObservers.cpp) with the FUSE layer's three notifications and
// the mount-table watcher.
#include <mutex>

#include "engine/ClassSetup.h"
#include "engine/ConnectionRegistry.h"
#include "engine/EngineGlobals.h"
#include "engine/mounts/KernelAdapters.h"
#include "engine/mounts/MountObservers.h"
#include "engine/baseConnection.h"
#include "foundation/DispatchTimer.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "platform/mounts/MountWatcher.h"

namespace korimo {

namespace {

constexpr std::uint64_t deltaTimerIntervalMs = 15000;
constexpr std::uint64_t uploadPumpIntervalMs = 1000;

// The two process-wide timers: made once, never stopped or released.
std::shared_ptr<DispatchTimer>* deltaTimer = nullptr;
std::shared_ptr<DispatchTimer>* uploadPumpTimer = nullptr;

std::once_flag& setupOnce() {
  static std::once_flag flag;
  return flag;
}

std::atomic<bool>& setupDoneFlag() {
  static std::atomic<bool> done{false};
  return done;
}

// The connections the timers serve: mounted, known and the one of the first
// open encryption window, each once (equal connections count once).
std::vector<ConnectionPtr> servedConnections() {
  const ConnectionClass& base = baseConnectionClass();
  std::vector<ConnectionPtr> all = base.mountedConnections();
  for (auto& c : base.knownConnections()) all.push_back(std::move(c));
  for (auto& c : base.appConnections()) all.push_back(std::move(c));
  std::vector<ConnectionPtr> distinct;
  for (auto& c : all) {
    if (!c) continue;
    bool seen = false;
    for (const auto& d : distinct) {
      if (d == c || d->isEqual(*c)) {
        seen = true;
        break;
      }
    }
    if (!seen) distinct.push_back(std::move(c));
  }
  return distinct;
}

// The user-information text under `key`, when it is a string.
std::optional<std::string> notifiedPath(const Notification& notification, const char* key) {
  if (!notification.userInfo.is_object()) return std::nullopt;
  auto it = notification.userInfo.find(key);
  if (it == notification.userInfo.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void runClassSetup() {
  deltaTimer = new std::shared_ptr<DispatchTimer>(DispatchTimer::scheduledTimer(
      deltaTimerIntervalMs, deltaTimerQueue(), true, [](DispatchTimer&) { deltaPoll(); }));
  uploadPumpTimer = new std::shared_ptr<DispatchTimer>(DispatchTimer::scheduledTimer(
      uploadPumpIntervalMs, uploadSchedulerQueue(), true, [](DispatchTimer&) { uploadPump(); }));

  bool usable = kernelAdapters().fuseLayerUsable() && !standardUserDefaults().boolForKey(forceHVDMountKey);
  setOsxfuseUsable(usable);
  writeLog(std::string("fuse layer usable: ") + (usable ? "true" : "false"));

  // The mount table watcher stands in for the desktop's volume notices. Its
  // "mounted" notice finishes a mount of the HVD route; a FUSE mount is
  // finished by the layer's own notice instead (decided per notice, so the
  // route may change while the process runs).
  static auto* watcher = new platform::MountWatcher(
      [](const std::string& path) {
        mainQueue()->async([path] {
          if (!osxfuseUsable()) volumeMounted(path);
        });
      },
      [](const std::string& path) { mainQueue()->async([path] { volumeUnmounted(path); }); });
  (void)watcher;

  auto& center = NotificationCenter::defaultCenter();
  center.addObserver(fuseMountFailedNotification, mainQueue(), [](const Notification& n) {
    auto path = notifiedPath(n, fuseMountPathKey);
    if (!path) return;
    mountFailed(*path, notifiedPath(n, fuseErrorKey));
  });
  center.addObserver(fuseDidUnmountNotification, mainQueue(), [](const Notification& n) {
    if (auto path = notifiedPath(n, fuseMountPathKey)) volumeUnmounted(*path);
  });
  center.addObserver(fuseDidMountNotification, mainQueue(), [](const Notification& n) {
    if (auto path = notifiedPath(n, fuseMountPathKey)) volumeMounted(*path);
  });
  setupDoneFlag().store(true);
}

}  // namespace

void ConnectionClass::classSetup() const { std::call_once(setupOnce(), runClassSetup); }

bool classSetupDone() { return setupDoneFlag().load(); }

void deltaPoll() {
  for (const auto& c : servedConnections()) {
    if (c->deltaQueue->operationCount() != 0) continue;
    std::weak_ptr<baseConnection> weak = c;
    c->deltaQueue->addOperation([weak] {
      if (auto self = weak.lock()) {
        self->applyDelta();
        self->dropStaleListings();
      }
    });
  }
}

void uploadPump() {
  for (const auto& c : servedConnections()) c->pumpWaitingUploads();
}

}  // namespace korimo

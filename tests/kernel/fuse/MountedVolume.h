// Test support for real FUSE mounts: the reason mounting cannot be tested
// here, a log of the layer's notifications, and a volume that is always
// unmounted when the test ends, failed or not.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/NotificationCenter.h"
#include "kernel/fuse/FuseFileSystem.h"
#include "kernel/fuse/MemoryVolume.h"
#include "platform/mounts/MountTable.h"

namespace korimo::test {

// Why volumes cannot be mounted on this machine, or none.
inline std::optional<std::string> fuseUnavailableReason() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("cannot open /dev/fuse: ") + std::strerror(errno);
  ::close(fd);
  if (!platform::fuseLayerUsable())
    return std::string("fusermount3 is missing and we are not root");
  return std::nullopt;
}

// The FUSE layer's notifications as they arrive.
class NotificationLog {
 public:
  struct Event {
    std::string name;
    std::string path;
    std::optional<std::string> error;
  };

  NotificationLog() : state_(std::make_shared<State>()) {
    for (const char* name :
         {fuseDidMountNotification, fuseDidUnmountNotification,
          fuseMountFailedNotification}) {
      ids_.push_back(NotificationCenter::defaultCenter().addObserver(
          name, nullptr, [state = state_](const Notification& n) {
            Event event{n.name, {}, std::nullopt};
            if (n.userInfo.is_object()) {
              if (n.userInfo.contains(fuseMountPathKey)) {
                event.path = n.userInfo[fuseMountPathKey].get<std::string>();
              }
              if (n.userInfo.contains(fuseErrorKey)) {
                event.error = n.userInfo[fuseErrorKey].get<std::string>();
              }
            }
            std::lock_guard<std::mutex> lock(state->mu);
            state->events.push_back(std::move(event));
            state->cv.notify_all();
          }));
    }
  }
  ~NotificationLog() {
    for (auto id : ids_) NotificationCenter::defaultCenter().removeObserver(id);
  }
  NotificationLog(const NotificationLog&) = delete;
  NotificationLog& operator=(const NotificationLog&) = delete;

  // Waits (real time, at most `timeout`) for a notification `name` for `path`.
  std::optional<Event> waitFor(const std::string& name, const std::string& path,
                               std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return waitForAny({name}, path, timeout);
  }

  // The same for the first of several names.
  std::optional<Event> waitForAny(const std::vector<std::string>& names, const std::string& path,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock<std::mutex> lock(state_->mu);
    std::optional<Event> found;
    state_->cv.wait_for(lock, timeout, [&] {
      for (const auto& e : state_->events) {
        if (std::find(names.begin(), names.end(), e.name) != names.end() && e.path == path) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->events;
  }

 private:
  // Shared with the handlers: one may still run after removal.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
  };
  std::shared_ptr<State> state_;
  std::vector<NotificationCenter::ObserverId> ids_;
};

// A FuseFileSystem over a MemoryVolume at `path`. Whatever happens in the
// test, the destructor unmounts (lazily as a last resort) so no mount
// outlives it.
class MountedVolume {
 public:
  explicit MountedVolume(std::filesystem::path mountPath)
      : path(std::move(mountPath)),
        delegate(std::make_shared<MemoryVolume>()),
        fs(platform::FuseFileSystem::make(delegate)) {}

  ~MountedVolume() {
    if (fs) fs->unmount();
    for (int attempt = 0; attempt < 5 && platform::isMountPoint(path.string()); ++attempt) {
      (void)platform::forceUnmount(path.string());
    }
  }
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;

  // Mounts and waits for the kernel to have the volume.
  ::testing::AssertionResult mount(const std::vector<std::string>& options = {
                                       "volname=Test Volume"}) {
    Status started = fs->mountAtPath(path.string(), options);
    if (!started) return ::testing::AssertionFailure() << "mountAtPath: " << started.error();
    if (log.waitFor(fuseDidMountNotification, path.string())) {
      return ::testing::AssertionSuccess();
    }
    auto failed =
        log.waitFor(fuseMountFailedNotification, path.string(), std::chrono::seconds(0));
    return ::testing::AssertionFailure()
           << "no mount notification"
           << (failed ? " (failed: " + failed->error.value_or("?") + ")" : "");
  }

  // A path inside the volume.
  std::string at(const std::string& inside) const { return path.string() + inside; }

  NotificationLog log;
  std::filesystem::path path;
  std::shared_ptr<MemoryVolume> delegate;
  std::shared_ptr<platform::FuseFileSystem> fs;
};

}  // namespace korimo::test

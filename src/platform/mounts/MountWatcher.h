// Watches the kernel's mount table of this process (poll with POLLPRI on
// /proc/self/mountinfo) and reports mount points that appear or vanish. The
// Linux counterpart of the desktop's "volume did mount / did unmount"
// notices.
//
// The callbacks run on the watcher's own thread, one at a time, with no lock
// held; a callback may destroy the watcher. Lock: the state shared with the
// thread has one mutex, guarding only its "finished" flag.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace korimo::platform {

class MountWatcher {
 public:
  using Callback = std::function<void(const std::string& mountPoint)>;

  // Starts watching at once; the mounts present now are the baseline.
  MountWatcher(Callback mounted, Callback unmounted);
  // Stops the thread (bounded wait).
  ~MountWatcher();
  MountWatcher(const MountWatcher&) = delete;
  MountWatcher& operator=(const MountWatcher&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korimo::platform

// One running client per user: an exclusive flock on
// $XDG_RUNTIME_DIR/korimo-client/instance.lock, held for the life of the
// object (the kernel drops it when the process ends, however it ends).
//
// No locks: the object is used from one thread.
#pragma once

#include <string>

namespace korimo {

class InstanceLock {
 public:
  // Tries once, without waiting.
  InstanceLock();
  explicit InstanceLock(const std::string& path);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Whether this object holds the lock.
  bool held() const { return fd_ >= 0; }
  static std::string defaultPath();

 private:
  int fd_ = -1;
};

}  // namespace korimo

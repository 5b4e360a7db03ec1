// One running client per user: an exclusive flock on
// $XDG_RUNTIME_DIR/korimo-client/instance.lock (without a runtime folder of
// the session, in the state home: ~/.local/state/korimo-client/
// instance.lock, where no other user can plant a folder), held for the life of
// the object (the kernel drops it when the process ends, however it ends).
// The folder must be this user's own private folder and the lock file a
// regular file of this user; neither is reached through a link.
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
  // Why the lock could not even be tried (its folder refused: a link or
  // another user's folder; the lock file no regular file of this user; no
  // room), naming the folder or file; "" when it was tried (and held()
  // tells whether another client holds it).
  const std::string& refusal() const { return refusal_; }
  static std::string defaultPath();

 private:
  int fd_ = -1;
  std::string refusal_;
};

}  // namespace korimo

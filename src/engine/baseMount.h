// The mount state of a volume, and fixed answers to the filesystem requests
// for a volume that serves nothing.
//
// Lock: `mountStateLock_` guards _hvd, mountPath and mountTime (short holds
// only); mounting and unmounting as a whole are serialised by the
// connection's mountLock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/abstractMount.h"
#include "foundation/Clock.h"
#include "foundation/Monitor.h"

namespace korimo {

class baseMount : public abstractMount {
 public:
  baseMount() = default;
  ~baseMount() override = default;

  std::optional<std::int64_t> hvdHandle() const;
  void setHvdHandle(std::optional<std::int64_t> handle);
  // The mount point: set by each successful mount, kept after an unmount.
  std::optional<std::string> mountPath() const;
  void setMountPath(std::optional<std::string> path);
  std::optional<Time> mountTime() const;
  void setMountTime(std::optional<Time> time);

  // The plain HVD route: mounts at makeMountPath() and answers the handle
  // (negative on failure). The mount point becomes mountPath() before the
  // volume comes up; it is also kept in lastHVDMountPath().
  virtual std::int64_t mountWithHVD();
  // The object that answers the requests of this volume, owned by a
  // shared_ptr (none for a bare baseMount, which cannot mount).
  virtual std::shared_ptr<FileSystemDelegate> mountDelegate() { return nullptr; }
  // The volume's name (base: the class name).
  virtual std::string volumeName() const;
  // The mount point in the volumes folder for the sanitised volume name
  // (chooseMountPoint, MountPointChoice.h).
  virtual std::string makeMountPath();
  // The name a mount running now uses: the one read before its mountLock
  // was taken (a connection's name may come from the saved connections,
  // whose lock comes before mountLock), else volumeName().
  std::string mountVolumeName() const;
  // Sets (or, with none, clears) the name mountVolumeName() answers.
  void pinMountVolumeName(std::optional<std::string> name);

  // Fixed answers (a connection replaces every one of them).
  KORIMO_FILE_SYSTEM_DELEGATE_OVERRIDES

  // Lock object of this layer; no engine operation takes it.
  Monitor baseMountLock{lockRank::leaf, "baseMountLock"};

 protected:
  // The mount point the last mountWithHVD() tried (none before).
  std::optional<std::string> lastHVDMountPath() const;

 private:
  mutable RankedMutex mountStateLock_{lockRank::leaf, "mountStateLock_"};
  // protects the following
  std::optional<std::int64_t> _hvd;
  std::optional<std::string> mountPath_;
  std::optional<Time> mountTime_;
  std::optional<std::string> lastHVDMountPath_;
  std::optional<std::string> pinnedVolumeName_;
};

// The folder that holds the mount points: ~/.KorimoClient, made when missing,
// its path stored under "VolumesPath". Mode 0700, or 0711 while the setting
// "AllowOthers" is on (other users must pass it to reach a volume); a folder
// of this user is set to that mode each time.
std::string volumesFolder();

}  // namespace korimo

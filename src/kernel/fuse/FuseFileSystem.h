// The FUSE layer: serves one volume through libfuse3's high-level path API,
// with a multithreaded request loop on a thread of its own, calling a
// FileSystemDelegate for every request. It is the engine's FuseMount
// (engine/mounts/KernelAdapters.h), and knows the engine through the delegate only.
//
// Outcome of a mount is reported through the default notification centre
// (the names are the engine's, in engine/mounts/KernelAdapters.h):
//   fuseDidMountNotification   when the kernel has the volume (from init),
//   fuseMountFailedNotification when fuse_new/fuse_mount fail or the loop ends
//                               before init,
//   fuseDidUnmountNotification when the loop of a mounted volume returns;
// each with userInfo {"mountPath": <path>} (and "error": <text> on failure).
// They are posted from one serial queue of this layer, in order, never from
// a request thread.
//
// Each request calls one delegate method with no lock of this layer held.
// The layer answers some requests itself: a path with a name over 255 bytes
// (ENAMETOOLONG, the delegate never sees it), a change of owner (success when
// the mounting user stays the owner, else EPERM), and rename flags
// (RENAME_NOREPLACE refused with EEXIST when the destination is there, other
// flags EINVAL). Every EIO it answers writes one log line with the call, the
// path and the reason.
// Files still open when a volume ends (forced unmount) are released to the
// delegate after the loop. A file removed while open keeps serving its
// handles under a hidden name (see RemovedOpenFileNames.h). The mount
// options are read in one place (FuseFileSystem.cpp, MountSettings);
// options with no meaning on Linux are ignored.
// Inode numbers are the layer's own: an item keeps its number while it
// exists in the volume, through the kernel forgetting it and through
// renames (ItemNumbers.h).
//
// Lock: the state shared by the object, its loop thread and helpers lives
// in the implementation, behind one mutex for the session state (phase,
// delegate, paths), one for the open handles and one reader-writer lock
// that keeps the libfuse session alive while an invalidation uses it. None
// is held across a delegate call, an unmount command or a wait. mountPath()
// is set once by mountAtPath and must not be read before.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/FileSystemDelegate.h"
#include "engine/mounts/KernelAdapters.h"
#include "foundation/Result.h"

struct fuse;

namespace korimo::platform {

// Whether volumes can be mounted here: /dev/fuse opens and fusermount3 is
// installed (or we are root). Logs the libfuse version once.
bool fuseLayerUsable();

class FuseFileSystem final : public FuseMount, public std::enable_shared_from_this<FuseFileSystem> {
 public:
  // The delegate is held weakly: a request that finds it gone answers EIO.
  static std::shared_ptr<FuseFileSystem> make(std::weak_ptr<FileSystemDelegate> delegate);
  ~FuseFileSystem() override;

  // Creates the mount folder when missing and starts mounting in the
  // background; the notifications above tell the outcome. Options use the
  // names the engine passes ("volname=", "allow_other", ...); options that
  // mean nothing on Linux are ignored. Answers an error only when the mount
  // could not even be started.
  Status mountAtPath(const std::string& path, const std::vector<std::string>& options) override;

  // Asks the kernel to let go of the volume and ends the loop; waits (at most
  // 10 s of the process clock) for the loop thread. A busy volume (a file or
  // working folder still in it) is forced off as root, which also ends the
  // loop at once; without root it is detached, and its loop ends when the
  // last user leaves. Safe to call more than once, and from a request thread
  // of this very volume (it then does not wait).
  void unmount() override;

  // Drops what the kernel caches about `path` and its parent folder
  // (attributes, data), after a change the kernel cannot see. The entry
  // itself expires within the entry timeout (1 s). From a request thread of
  // this volume the notice is sent from a global queue instead. Never call
  // it while holding a lock that a request of this volume may wait for.
  void invalidatePath(const std::string& path) override;
  void renewItem(const std::string& path, const std::string& gone) override;

  void setDelegate(std::weak_ptr<FileSystemDelegate> delegate) override;
  bool hasDelegate() const override;
  bool hasEnded() const override;
  const std::string& mountPath() const { return mountPath_; }

 private:
  explicit FuseFileSystem(std::weak_ptr<FileSystemDelegate> delegate);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string mountPath_;
};

}  // namespace korimo::platform

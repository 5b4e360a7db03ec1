// The two routes by which the engine offers a volume to the kernel, as the
// engine sees them: the FUSE layer (one FuseMount per volume) and
// the HVD route (a handle per volume). The engine owns these declarations;
// the kernel adapters (src/kernel) implement them, calling the volume back
// only through FileSystemDelegate, and the program plugs them in at start
// (setKernelAdapters). Until then the FUSE layer counts as unusable and an
// HVD mount fails with a log line.
//
// Threads: setKernelAdapters is called once at start; kernelAdapters()
// answers a copy from any thread (its own mutex, held only to copy).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/FileSystemDelegate.h"
#include "foundation/Result.h"

namespace korimo {

// The notices of a FUSE volume's outcome on the default notification
// centre, each with userInfo {"mountPath": <path>} (and "error": <text> on
// failure): the kernel has the volume, the mount failed, the volume ended.
inline constexpr const char* fuseDidMountNotification = "FuseFileSystemDidMount";
inline constexpr const char* fuseDidUnmountNotification = "FuseFileSystemDidUnmount";
inline constexpr const char* fuseMountFailedNotification = "FuseFileSystemMountFailed";
inline constexpr const char* fuseMountPathKey = "mountPath";
inline constexpr const char* fuseErrorKey = "error";

// One volume served through the FUSE layer (see kernel/fuse/FuseFileSystem.h
// for the threads and waits of each call).
class FuseMount {
 public:
  virtual ~FuseMount() = default;

  // Starts mounting in the background; the notices above tell the outcome.
  // An error only when the mount could not even be started.
  virtual Status mountAtPath(const std::string& path, const std::vector<std::string>& options) = 0;
  // Lets go of the volume (bounded wait); safe to call more than once.
  virtual void unmount() = 0;
  // Drops what the kernel caches about `path` and its parent folder.
  virtual void invalidatePath(const std::string& path) = 0;
  // The file at `path` is another version now (another client replaced
  // the version `gone`, its ETag or ""): the kernel gets a new inode for it
  // at its next lookup, whose pages and size are the new version's, while
  // the files opened on the old one answer EIO for what the old inode does
  // not hold. Once per version gone. Cheap and callable from anywhere;
  // invalidatePath (from no request) makes the kernel look the path up
  // again.
  virtual void renewItem(const std::string& path, const std::string& gone) = 0;
  virtual void setDelegate(std::weak_ptr<FileSystemDelegate> delegate) = 0;
  virtual bool hasDelegate() const = 0;
  // Whether the volume is over: its mount failed or its request loop ended.
  // One still being mounted or serving is not; it is over before its last
  // notice (unmounted or failed) is sent.
  virtual bool hasEnded() const = 0;
};

// Why the FUSE layer cannot be used here: what is wrong in words, and the
// cause, which decides what the user is told to do.
struct FuseProblem {
  enum class Cause {
    packageMissing,    // fuse3 is not installed
    moduleNotLoaded,   // /dev/fuse is not there though fuse3 is, and the kernel lists no fuse
    deviceMissing,     // the kernel lists fuse, but the device node /dev/fuse is not there
    permissionDenied,  // this user may not open /dev/fuse
    other,
  };
  Cause cause = Cause::other;
  std::string detail;
};

struct KernelAdapters {
  // Whether volumes can be mounted through the FUSE layer here.
  std::function<bool()> fuseLayerUsable;
  // Why not; none when it can.
  std::function<std::optional<FuseProblem>()> fuseProblem;
  // A FUSE volume for `delegate` (held weakly); null when none can be made.
  std::function<std::shared_ptr<FuseMount>(std::weak_ptr<FileSystemDelegate> delegate)> makeFuseMount;
  // The HVD route: mounts `delegate` at `mountPath` (open to other local
  // users when `allowOthers`) and answers the handle, negative on failure;
  // unmounts the volume of a handle (bounded wait).
  std::function<std::int64_t(std::shared_ptr<FileSystemDelegate> delegate, const std::string& mountPath,
                             bool dontBrowse, bool allowOthers)>
      mountHVD;
  std::function<void(std::int64_t handle)> unmountHVD;
  // Drops what the kernel keeps of the file at volume path `path` of the
  // HVD volume of `handle` (its pages and attributes); nothing for an
  // unknown handle. Never called from a request of that volume.
  std::function<void(std::int64_t handle, const std::string& path)> invalidateHVD;
  // The same as FuseMount::renewItem, for an HVD volume.
  std::function<void(std::int64_t handle, const std::string& path, const std::string& gone)> renewHVD;
  // The sidebar favourite of a "file://" URL (its item, none when it cannot
  // be added), and its removal.
  std::function<std::optional<std::string>(const std::string& url)> appendFavoriteItemWithURL;
  std::function<void(const std::string& item)> removeFavoriteItemWithItem;
};

void setKernelAdapters(KernelAdapters adapters);

// The plugged-in adapters; an entry never plugged in answers as described
// at the top of this file (no favourite, nothing to unmount).
KernelAdapters kernelAdapters();

}  // namespace korimo

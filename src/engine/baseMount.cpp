/*
 * Keeps the state of one mount behind a single lock, starts a mount through the kernel adapters,
 * and answers file requests as an empty, unwritable volume would. The accessors copy a value out
 * under the lock, so a caller holds a snapshot that another thread may already have replaced. A
 * mount runs from the chosen name to a path, publishes that path, looks for a delegate and then
 * calls the adapter. The handle goes back to the caller; mountWithHVD() does not store it in _hvd.
 */
#include "engine/baseMount.h"

#include <cerrno>
#include <string>

#include "engine/mounts/KernelAdapters.h"
#include "engine/mounts/MountPointChoice.h"
#include "engine/mounts/MountOptions.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"

namespace korimo {

// ---- mount state --------------------------------------------------------

std::optional<std::int64_t> baseMount::hvdHandle() const {
  std::lock_guard g(mountStateLock_);
  return _hvd;
}

void baseMount::setHvdHandle(std::optional<std::int64_t> handle) {
  std::lock_guard g(mountStateLock_);
  _hvd = handle;
}

std::optional<std::string> baseMount::mountPath() const {
  std::lock_guard g(mountStateLock_);
  return mountPath_;
}

void baseMount::setMountPath(std::optional<std::string> path) {
  std::lock_guard g(mountStateLock_);
  mountPath_ = std::move(path);
}

std::optional<Time> baseMount::mountTime() const {
  std::lock_guard g(mountStateLock_);
  return mountTime_;
}

void baseMount::setMountTime(std::optional<Time> time) {
  std::lock_guard g(mountStateLock_);
  mountTime_ = time;
}

std::optional<std::string> baseMount::lastHVDMountPath() const {
  std::lock_guard g(mountStateLock_);
  return lastHVDMountPath_;
}

// ---- naming and mounting ------------------------------------------------

std::string baseMount::volumeName() const { return "baseMount"; }

// The pin is copied out and the lock released before volumeName() runs: that call is virtual, and
// an override may need locks of its own, which must not be taken under a leaf lock.
std::string baseMount::mountVolumeName() const {
  std::optional<std::string> pinned;
  {
    std::lock_guard g(mountStateLock_);
    pinned = pinnedVolumeName_;
  }
  // A pinned empty string still counts as a pin and is returned as it is; only a cleared pin falls
  // back to volumeName().
  return pinned ? *pinned : volumeName();
}

void baseMount::pinMountVolumeName(std::optional<std::string> name) {
  std::lock_guard g(mountStateLock_);
  pinnedVolumeName_ = std::move(name);
}

std::string baseMount::makeMountPath() {
  // No volumes folder, no mount point: "" mounts nowhere.
  const std::string folder = volumesFolder();
  if (folder.empty()) return {};
  return chooseMountPoint(folder, sanitizedFileName(mountVolumeName()));
}

std::int64_t baseMount::mountWithHVD() {
  // The path is worked out before the lock is taken, because makeMountPath() reaches
  // mountVolumeName(), which locks mountStateLock_ itself.
  const std::string path = makeMountPath();
  {
    // Set before the volume comes up, so that a notice of the new mount
    // already finds its mount point.
    std::lock_guard g(mountStateLock_);
    lastHVDMountPath_ = path;
    mountPath_ = path;
  }
  auto delegate = mountDelegate();
  // Without a delegate the adapter is not called, yet both paths set above keep the mount point
  // just tried. mountPath() alone therefore does not prove that a volume is up.
  if (!delegate) {
    writeLog("cannot mount " + path + ": the volume has no owner");
    return -1;
  }
  return kernelAdapters().mountHVD(delegate, path, false, volumesSharedWithOthers());
}

// ---- fixed answers of a volume that serves nothing ------------------------

FileSystemAttributeDict baseMount::attributesOfFileSystem(const OptionalPath&) {
  FileSystemAttributeDict answer;
  // The free figure is one more than half of the size, so 49999999999999 remain as the used part.
  answer.size = 100000000000000ULL;
  answer.freeSize = 50000000000001ULL;
  return answer;
}

Result<FileAttributeDict> baseMount::attributesOfItem(const OptionalPath& path, const UserData*) {
  // Only the exact text "/" is the root; a missing path and an empty one both end in ENOENT. The
  // root's answer carries nothing but its type.
  if (path && *path == "/") {
    FileAttributeDict root;
    root.type = FileType::directory;
    return root;
  }
  return posixError(ENOENT);
}

// The path is not looked at: even a name that attributesOfItem() reports as ENOENT lists here as
// an empty folder, not as an error.
Result<std::vector<std::string>> baseMount::contentsOfDirectory(const OptionalPath&) {
  return std::vector<std::string>{};
}

// Answers success though nothing is stored, while creating and removing items fail with EPERM.
Status baseMount::setAttributes(const std::optional<FileAttributeDict>&, const OptionalPath&,
                                const UserData*) {
  return {};
}

Status baseMount::openFile(const OptionalPath&, int, UserData*) { return posixError(ENOENT); }

void baseMount::releaseFile(const OptionalPath&, const UserData*) {}

long baseMount::readFile(const OptionalPath&, const UserData*, char*, std::size_t, off_t,
                         Error* error) {
  // The caller may pass no error object, so -1 alone has to signal the failure; 0 would look like
  // the end of the file.
  if (error) *error = posixError(EIO);
  return -1;
}

long baseMount::writeFile(const OptionalPath&, const UserData*, const char*, std::size_t, off_t,
                          Error* error) {
  if (error) *error = posixError(EIO);
  return -1;
}

Status baseMount::createDirectory(const OptionalPath&, const std::optional<FileAttributeDict>&) {
  return posixError(EPERM);
}

Status baseMount::createFile(const OptionalPath&, const std::optional<FileAttributeDict>&, int,
                             UserData*) {
  return posixError(EPERM);
}

Status baseMount::createSymbolicLink(const OptionalPath&, const OptionalPath&) {
  return posixError(EPERM);
}

Result<std::string> baseMount::destinationOfSymbolicLink(const OptionalPath&) {
  return posixError(EIO);
}

Status baseMount::moveItem(const OptionalPath&, const OptionalPath&) { return posixError(EIO); }

// Goes through removeItem(), so an override of that one also decides how directories are removed,
// unless this method is replaced too.
Status baseMount::removeDirectory(const OptionalPath& path) { return removeItem(path); }

Status baseMount::removeItem(const OptionalPath&) { return posixError(EPERM); }

Time baseMount::defaultModificationDate() { return Clock::shared().now(); }

}  // namespace korimo

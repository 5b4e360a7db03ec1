// Whether this machine can mount through FUSE, and if not, why, in words a
// user can act on: the device /dev/fuse must open, and a user other than
// root needs the fusermount3 helper (both come with the package fuse3).
//
// State: the device path, under its own mutex; everything else is pure.
// Any thread.
#pragma once

#include <optional>
#include <string>

#include "engine/mounts/KernelAdapters.h"

namespace korimo::platform {

struct FuseAvailability {
  bool usable = false;
  // Why not, when not usable: "/dev/fuse cannot be opened (No such file or
  // directory)" or "the program fusermount3 is not installed".
  std::string problem;
  // What the user can do about it.
  FuseProblem::Cause cause = FuseProblem::Cause::other;
};

// Checks `device` and looks for fusermount3 along `searchPath` (a PATH
// value; none: "/usr/bin:/bin"); root needs no helper. The cause: no
// helper (and for root no device either) is the package missing; a device
// that is not there while the helper is, the device node missing when
// `filesystemsList` (the kernel's list of filesystems) names fuse, else the
// module not loaded; a device refused (EACCES, EPERM), no permission;
// anything else, other.
FuseAvailability checkFuseAvailability(const std::string& device, const std::optional<std::string>& searchPath,
                                       bool isRoot, const std::string& filesystemsList = "/proc/filesystems");

// Whether the kernel's list of filesystems (the format of /proc/filesystems)
// names fuse.
bool kernelListsFuse(const std::string& filesystemsList);

// The same for this process: the FUSE device (below), its PATH, its user.
FuseAvailability checkFuseAvailability();

// The device the process checks: /dev/fuse unless set (tests point it at a
// missing one). Guarded by a mutex; any thread.
std::string fuseDevicePath();
void setFuseDevicePath(std::string path);

// Whether an executable `name` lies in one of the folders of `searchPath`.
bool programOnPath(const std::string& name, const std::optional<std::string>& searchPath);

}  // namespace korimo::platform

// What the kernel has mounted, read from /proc/self/mountinfo.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/Result.h"

namespace korimo::platform {

// One line of the mount table, text fields unescaped.
struct MountEntry {
  unsigned major = 0;        // device of the mounted filesystem (for FUSE,
  unsigned minor = 0;        // minor is the connection number)
  std::string root;          // folder of the filesystem that is mounted
  std::string mountPoint;
  std::string mountOptions;  // per-mount options ("rw,nosuid,...")
  std::string fsType;        // "ext4", "fuse.korimo", ...
  std::string source;
  std::string superOptions;  // filesystem options ("rw,user_id=0,allow_other,...")
};

// Undoes the kernel's octal escapes (\040 space, \011 tab, \012 newline,
// \134 backslash, any other \NNN); other text is kept byte for byte.
std::string unescapeMountField(std::string_view field);

// Parses text in the format of /proc/<pid>/mountinfo; malformed lines are
// skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The entries of /proc/self/mountinfo now (empty when it cannot be read).
std::vector<MountEntry> currentMounts();

// Everything readable from `fd` from its current position (a /proc file,
// whose size is not known in advance); empty on failure.
std::string readAllFromDescriptor(int fd);

// Mount points of this process's mount namespace, octal escapes (\040 ...)
// undone, in the kernel's order.
std::vector<std::string> currentMountPoints();

// Whether `path` (as given, no symlink resolution) is a mount point now.
bool isMountPoint(const std::string& path);

// Removes the empty folder at `path` with rmdir only, after checking that it
// is no longer a mount point. Never deletes anything inside it: a folder that
// is still (or again) mounted answers EBUSY, one that is not empty ENOTEMPTY.
Status removeMountFolder(const std::string& path);

// Detaches the mount at `path` even when busy: `fusermount3 -u -z PATH` run
// with an argument vector (umount2 with MNT_DETACH when running as root),
// waiting at most `timeoutMs` for the command. Answers the failure (and logs
// it) only when the command failed or timed out (it is then killed) and
// `path` is still a mount point afterwards; a volume that went meanwhile
// counts as unmounted.
Status forceUnmount(const std::string& path, int timeoutMs = 10000);

// A descriptor that becomes readable once the child `pid` has ended (a
// pidfd), or -1 with errno set where the kernel has none (before 5.3).
int openPidFd(int pid);

// Runs the program argv[0] (looked up on PATH) with the argument vector
// `argv`, no shell, standard input from /dev/null, and waits at most
// `timeoutMs` for it. A program still running then is killed (SIGKILL) and
// reaped; answers ETIMEDOUT. A non-zero exit answers an error whose code is
// the exit status (domain "ProgramExit"); a spawn failure its errno.
Status runProgram(const std::vector<std::string>& argv, int timeoutMs);

}  // namespace korimo::platform

/*
 * Takes the lock wholly in the constructor: first the private folder, then the lock file, then a
 * non-blocking flock. The descriptor is stored only after all three succeed, so an early return
 * leaves held() false. A refusal text sets a real failure apart from a lock that someone else
 * holds.
 */
#include "app/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "foundation/Log.h"
#include "foundation/OwnFile.h"
#include "platform/xdg/PrivateFolder.h"
#include "platform/xdg/XdgPaths.h"

namespace korimo {

std::string InstanceLock::defaultPath() {
  return (std::filesystem::path(platform::programRuntimeFolder()) / "instance.lock").string();
}

InstanceLock::InstanceLock() : InstanceLock(defaultPath()) {}

InstanceLock::InstanceLock(const std::string& path) {
  const auto folder = std::filesystem::path(path).parent_path();
  if (Status made = platform::makePrivateFolder(folder, 1); !made) {
    refusal_ = made.error().localizedDescription();
    // Adds the folder's name only when the error does not already begin with it.
    if (!refusal_.starts_with("The folder ")) {
      refusal_ = "The folder " + folder.string() + " cannot be made private: " + refusal_;
    }
    writeLog("The instance lock cannot be taken: " + refusal_);
    return;
  }
  const int fd = openOwnRegularFile(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) {
    // A negative result is a negated errno, so -13 is reported with the text for 13.
    refusal_ = "The lock file " + path + " cannot be opened: " +
               (fd == -ELOOP || fd == -EPERM ? std::string("it is no regular file of this user")
                                             : std::string(std::strerror(-fd)));
    writeLog("The instance lock cannot be taken: " + refusal_);
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because close may overwrite errno.
    const int code = errno;
    ::close(fd);
    // EWOULDBLOCK means the lock is held elsewhere, so refusal_ stays empty.
    if (code != EWOULDBLOCK) {
      refusal_ = "The lock file " + path + " cannot be locked: " + std::strerror(code);
      writeLog("The instance lock cannot be taken: " + refusal_);
    }
    return;
  }
  fd_ = fd;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korimo

#include "app/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/Log.h"
#include "platform/xdg/PrivateFolder.h"
#include "platform/xdg/XdgPaths.h"

namespace korimo {

std::string InstanceLock::defaultPath() {
  return (std::filesystem::path(platform::runtimeDirectory()) / platform::applicationFolderName / "instance.lock")
      .string();
}

InstanceLock::InstanceLock() : InstanceLock(defaultPath()) {}

InstanceLock::InstanceLock(const std::string& path) {
  const auto folder = std::filesystem::path(path).parent_path();
  if (Status made = platform::makePrivateFolder(folder, 1); !made) {
    writeLog("The instance lock cannot be taken: " + made.error().localizedDescription());
    return;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korimo

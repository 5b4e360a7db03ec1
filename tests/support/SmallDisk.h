// A small tmpfs that holds the client's cache, data and settings folders
// (XDG_CACHE_HOME, XDG_DATA_HOME, XDG_CONFIG_HOME) while the object lives,
// so that a test can fill the disk under them. Mounting needs root; the
// environment and the settings object are put back and the tmpfs is detached
// when the object goes, also when the test failed.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/UserDefaults.h"
#include "support/TempDir.h"

namespace korimo::test {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t size) : folder_("korimo-small-disk") {
    if (::geteuid() != 0) {
      problem_ = "mounting a tmpfs for the data folders needs root";
      return;
    }
    const std::string options = "size=" + std::to_string(size) + ",mode=0700";
    if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      problem_ = std::string("mounting a tmpfs for the data folders failed: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    for (const char* variable : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(variable);
      saved_.emplace_back(variable, old ? std::optional<std::string>(old) : std::nullopt);
      const std::filesystem::path inside = folder_.path() / variable;
      std::filesystem::create_directories(inside);
      ::setenv(variable, inside.c_str(), 1);
    }
    reloadSettings();
  }
  ~SmallDisk() {
    if (!mounted_) return;
    for (const auto& [variable, value] : saved_) {
      if (value) {
        ::setenv(variable.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(variable.c_str());
      }
    }
    reloadSettings();
    ::umount2(folder_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Why the disk could not be had (the test skips), or none.
  const std::optional<std::string>& problem() const { return problem_; }

  std::uint64_t freeBytes() const {
    struct statvfs st {};
    if (::statvfs(folder_.path().c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }
  // Takes all the room but `leave` bytes with a filler file.
  bool fillLeaving(std::uint64_t leave) {
    const std::uint64_t free = freeBytes();
    if (free <= leave) return true;
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    const bool ok =
        ::fstat(fd, &st) == 0 && ::fallocate(fd, 0, st.st_size, static_cast<off_t>(free - leave)) == 0;
    ::close(fd);
    return ok;
  }
  // Gives the filler's room back.
  void makeRoom() { ::unlink(filler().c_str()); }

  // The next use of the settings opens the file from the environment now, as
  // a new run of the program does. The object in use is kept: engine threads
  // may still hold it.
  static void reloadSettings() { retired().push_back(replaceStandardUserDefaultsForTesting(nullptr)); }

 private:
  static std::vector<std::unique_ptr<UserDefaults>>& retired() {
    static auto* kept = new std::vector<std::unique_ptr<UserDefaults>>;
    return *kept;
  }
  std::filesystem::path filler() const { return folder_.path() / "filler"; }

  TempDir folder_;
  bool mounted_ = false;
  std::optional<std::string> problem_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace korimo::test

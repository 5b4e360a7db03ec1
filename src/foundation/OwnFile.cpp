#include "foundation/OwnFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "foundation/Log.h"
#include "foundation/PathHelpers.h"

namespace korimo {

namespace {

// Says once per name that what is there is not taken.
void tellRefused(const std::string& path, const std::string& what) {
  // A plain mutex: a data file is opened under leaf locks (a file handle's
  // `mu_`), and this one is held only for the insert, taking nothing.
  static std::mutex toldMu;
  static std::set<std::string> told;  // guarded by toldMu
  {
    std::lock_guard hold(toldMu);
    if (!told.insert(path).second) return;
  }
  writeLog("the data file " + path + " " + what +
           "; it is taken as lost and nothing is read or written through it");
}

// Why `st` is not a regular file of this user, or "" when it is one.
std::string refusalOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  return {};
}

}  // namespace

int openOwnRegularFile(const std::string& path, int flags, mode_t mode) {
  // O_NONBLOCK: a fifo planted at the name must not hold the open up; it is
  // taken off again for the regular file this answers. O_TRUNC waits for
  // the check: another user's file (a hard link, say) is never emptied.
  const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) {
    const int code = errno;
    struct stat st {};
    if (code == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      tellRefused(path, "is a symbolic link");
    }
    return -code;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return -code;
  }
  if (const std::string why = refusalOf(st); !why.empty()) {
    ::close(fd);
    // A folder answers as the open of one for writing does.
    if (S_ISDIR(st.st_mode)) return -EISDIR;
    tellRefused(path, why);
    return -EPERM;
  }
  if ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
    const int code = errno;
    ::close(fd);
    return -code;
  }
  if ((flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::optional<std::string> readOwnRegularFile(const std::string& path) {
  const int fd = openOwnRegularFile(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::string fileInFolder(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.front() != '/') return {};
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return {};
  return appendingPathComponent(folder, name);
}

bool isOwnRegularFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (const std::string why = refusalOf(st); !why.empty()) {
    tellRefused(path, why);
    return false;
  }
  return true;
}

std::optional<std::uint64_t> localFileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace korimo

/*
 * Sends standard output and standard error into one file and cuts that file back first when it has
 * grown too large. prepareLogFile() drives the rest: it makes the folder, lets trimLogFile()
 * shorten the file and only then reopens the streams. The trim has to come first because it
 * replaces the file by rename; a stream opened earlier would go on writing to the old, unlinked
 * file.
 */
#include "app/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/xdg/PrivateFolder.h"
#include "platform/xdg/XdgPaths.h"

namespace korimo {

namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // write() may take fewer bytes than asked, so the loop advances by n until nothing is left.
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string logFilePath() {
  return (std::filesystem::path(platform::stateHome()) / platform::applicationFolderName / "KorimoClient.log")
      .string();
}

bool trimLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) <= logTrimThreshold) {
    ::close(fd);
    return false;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Only the tail is needed; read it and check the size did not move.
  std::vector<char> tail(logKeptTail);
  std::size_t got = 0;
  // Cannot wrap: size is above logTrimThreshold here and so above logKeptTail. A file of 10485761
  // bytes is read from offset 9437185.
  const off_t start = static_cast<off_t>(size - logKeptTail);
  while (got < tail.size()) {
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  struct stat after {};
  bool unchanged = ::fstat(fd, &after) == 0 && after.st_size == st.st_size;
  ::close(fd);
  if (got != tail.size() || !unchanged) return false;

  const std::string temp = path + ".trim";
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return false;
  // The data is synced before the rename, so that the log's name does not come to stand for a tail
  // that is not yet on disk.
  bool written = writeAll(out, tail.data(), tail.size()) && ::fsync(out) == 0;
  ::close(out);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

void prepareLogFile() {
  // Kept for the life of the process: the C library gets this very text.
  static const std::string path = logFilePath();
  const auto folder = std::filesystem::path(path).parent_path();
  if (Status made = platform::makePrivateFolder(folder, 1); !made) {
    // The log stays on the standard streams rather than go elsewhere.
    std::fprintf(stderr, "The log file cannot be written: %s\n", made.error().localizedDescription().c_str());
    return;
  }
  trimLogFile(path);
  // Creating the file here fixes its mode before freopen() could create it with wider bits;
  // fchmod() covers a file that already existed, where the mode given to open() has no effect.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  (void)std::freopen(path.c_str(), "a", stdout);
  (void)std::freopen(path.c_str(), "a", stderr);
}

}  // namespace korimo

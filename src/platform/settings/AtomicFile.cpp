/*
 * Writes go to a uniquely named sibling, so the final rename stays in one folder and swaps the
 * name in one step. A step runs only after the one before it succeeded, and a failure before the
 * swap deletes the sibling. An error from the folder flush comes later, when the new content is
 * already in place.
 */
#include "platform/settings/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korimo::platform {

namespace {

constexpr const char* temporaryInfix = ".tmp-";

Status writeAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Status syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return posixError(errno);
  int rc = ::fsync(fd);
  int code = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; the rename is then as durable
  // as they make it.
  if (rc != 0 && code != EINVAL) return posixError(code);
  return {};
}

}  // namespace

Status replaceFileAtomically(const std::string& file, const std::string& bytes, mode_t mode, bool durable) {
  const auto slash = file.find_last_of('/');
  // "a.json" gives ".", "/a.json" gives "/", "/x/a.json" gives "/x".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  std::string temp = file + temporaryInfix + "XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return posixError(errno);
  auto fail = [&](Status st, bool open) {
    // `st` already holds the errno of the failed step, so close and unlink cannot overwrite it.
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    return st;
  };
  if (::fchmod(fd, mode) != 0) return fail(posixError(errno), true);
  if (Status st = writeAll(fd, bytes); !st) return fail(st, true);
  if (durable && ::fsync(fd) != 0) return fail(posixError(errno), true);
  // Linux releases the descriptor even when close fails, so `fail` must not close it again.
  if (::close(fd) != 0) return fail(posixError(errno), false);
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail(posixError(errno), false);
  return durable ? syncFolder(dir) : Status();
}

bool isAtomicTemporaryOf(const std::string& name, const std::string& fileName) {
  const std::string prefix = fileName + temporaryInfix;
  // mkostemp replaces the six X in place: for "a", only 12-character names starting "a.tmp-"
  // match.
  return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace korimo::platform

/*
 * Ties reads, writes and attribute calls to one open descriptor, so they keep reaching the same
 * file after its name is removed or given to another file. The two factories pass a valid
 * descriptor to the object, which owns it and closes it at destruction. Transfers name their own
 * offset and share no file position. They report failure as a negative errno, whereas
 * createEmpty() answers a positive one.
 */
#include "engine/cache/DataFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "foundation/OwnFile.h"

namespace korimo {

namespace {

Time timeOf(const struct statx_timestamp& ts) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

// The errno of a failed open: what is at the name and is no regular file
// of this user (a link, say) is a lost file, an input/output error.
int openFailure(int negativeErrno) {
  const int code = -negativeErrno;
  return code == ELOOP || code == EPERM ? EIO : code;
}

}  // namespace

Result<std::shared_ptr<DataFile>> DataFile::open(const std::string& path) {
  const int fd = openOwnRegularFile(path, O_RDWR);
  if (fd < 0) return posixError(openFailure(fd));
  return std::shared_ptr<DataFile>(new DataFile(fd, path));
}

Result<std::shared_ptr<DataFile>> DataFile::createUnnamed(const std::string& folder) {
  // A relative folder would depend on the working directory, so it is refused like an empty one.
  if (folder.empty() || folder.front() != '/') return posixError(ENOENT);
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // EISDIR is what a kernel that does not know O_TMPFILE reports for opening a directory to write.
  // Other errors, such as EACCES, skip the fallback and are returned below.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a fresh name, taken away at once.
    std::string name = folder + "/.removed-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    // mkostemp has filled in the real name by now. Unlinking only after success also leaves errno
    // untouched for the check that follows.
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return posixError(errno);
  return std::shared_ptr<DataFile>(new DataFile(fd, std::string()));
}

// Without `truncate` an existing file keeps its content; the call then only makes sure that the
// file is there.
int DataFile::createEmpty(const std::string& path, bool truncate) {
  const int fd = openOwnRegularFile(path, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), 0600);
  if (fd < 0) return openFailure(fd);
  ::close(fd);
  return 0;
}

DataFile::~DataFile() { ::close(fd_); }

// Repeats short reads until the buffer is full or the file ends: asked for 100 bytes with 60 left,
// it answers 60. An error after some bytes discards the count and answers the negative errno.
long DataFile::readAt(char* buffer, std::size_t size, off_t offset) const {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

long DataFile::writeAt(const char* buffer, std::size_t size, off_t offset) const {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already written are reported instead of the error: if 60 of 100 went out before the
      // disk filled, the answer is 60. Callers must compare the count with the size they asked
      // for.
      if (done == 0) return -errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

Status DataFile::truncate(std::int64_t length) const {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return posixError(errno);
  return {};
}

Status DataFile::setModificationDate(Time date) const {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch());
  // Rounding down keeps the nanoseconds in 0 to 999999999 for dates before 1970: -1.5 s becomes -2
  // s plus 500000000 ns. Plain truncation would give a negative part, which futimens rejects.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is; only the second entry, the modification time, is set.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds.count());
  times[1].tv_nsec = static_cast<long>((since - seconds).count());
  if (::futimens(fd_, times) != 0) return posixError(errno);
  return {};
}

std::optional<std::int64_t> DataFile::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

// A file from createUnnamed() has no links left and answers false, as does one whose fstat fails.
bool DataFile::isLinked() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && st.st_nlink > 0;
}

Result<FileAttributeDict> DataFile::attributes() const {
  struct statx st {};
  // The empty path with AT_EMPTY_PATH makes statx describe the descriptor itself, so a file
  // without a name works too.
  if (::statx(fd_, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return posixError(errno);
  FileAttributeDict d;
  d.type = FileType::regular;
  // Only fields the file system marked as filled are copied; one that keeps no birth time leaves
  // creationDate unset instead of showing 1970.
  if (st.stx_mask & STATX_SIZE) d.size = st.stx_size;
  if (st.stx_mask & STATX_MTIME) d.modificationDate = timeOf(st.stx_mtime);
  if (st.stx_mask & STATX_BTIME) d.creationDate = timeOf(st.stx_btime);
  return d;
}

}  // namespace korimo

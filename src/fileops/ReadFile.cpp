// Reading a file of the volume: from its complete cached copy, from its
// local upload file while it is written or uploaded, or from a download that
// is still running once the asked range has arrived.
//
// A read never answers fewer bytes than the object holds for its range: a
// short count is end of file to every program, so a copy made while the
// data was missing would be silently truncated. When the bytes cannot be
// had, the read fails with EIO instead.
//
// Locks: only the choice of the entry (startDownload) runs under the
// cachedFiles lock; the wait and the file reads hold no lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "engine/baseConnection.h"
#include "fileops/CCrypto.h"
#include "fileops/cacheObj.h"
#include "foundation/Constants.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "platform/unicode/Unicode.h"

namespace korimo {

namespace {

// How often a read that waits for a running download looks at the file: a
// reader that has caught up with the download must not sit idle while data
// arrives (a look costs one stat).
constexpr auto missingFilePoll = std::chrono::milliseconds(20);
constexpr auto growingFilePoll = std::chrono::milliseconds(5);

bool holdsLocalChanges(cacheObjState state) {
  return state == cacheObjState::writeInProgress || state == cacheObjState::uploadInProgress ||
         state == cacheObjState::uploadError;
}

// Waits until the local file of a downloading entry holds [offset, end) (or
// up to the object's end), the download ends, or transferWaitTimeout passes.
// Answers EIO when downloads were stopped while the file is short.
Status waitForRange(baseConnection& connection, cacheObj& entry, std::int64_t end) {
  Clock& clock = Clock::shared();
  const Time start = clock.now();
  const std::string file = entry.localUrl();
  for (;;) {
    struct stat st {};
    std::chrono::milliseconds step = missingFilePoll;
    if (::lstat(file.c_str(), &st) == 0) {
      std::int64_t target = end;
      if (auto real = entry.realFileSize()) target = std::min(target, *real);
      if (st.st_size >= target) return {};
      if (connection.stopDownloads.load()) return posixError(EIO);
      step = growingFilePoll;
    }
    // The download ended (completed or failed): nothing more will arrive.
    if (entry.state() != cacheObjState::downloadInProgress) return {};
    clock.sleepFor(step);
    if (std::abs(secondsBetween(start, clock.now())) >= transferWaitTimeout) return {};
  }
}

// Reads up to `size` bytes at `offset`, retrying partial reads until end
// of file. Answers the count, or -errno.
long readRange(int fd, char* buffer, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

}  // namespace

long baseConnection::readFile(const OptionalPath& path, const UserData* /*userData*/, char* buffer,
                              std::size_t size, off_t offset, Error* error) {
  auto fail = [&](const Error& e) -> long {
    if (error) *error = e;
    return -1;
  };
  if (!path || path->empty()) return fail(posixError(ENOENT));
  if (offset < 0) return fail(posixError(EINVAL));
  const std::string p = platform::decomposed(*path).value_or(*path);
  if (isBeingEncryptedOrDecrypted(p)) return fail(posixError(EPERM));

  // The remote name: of the existing object, else the one a new object
  // would get, else the volume path itself.
  std::string r = p;
  if (auto existing = realPathForLocalPath(p, false)) {
    r = existing.value();
  } else if (auto fresh = realPathForLocalPath(p, true)) {
    r = fresh.value();
  }

  if (size > 0) std::memset(buffer, 0, size);
  std::shared_ptr<cacheObj> c = startDownload(p, r);
  if (!c) return fail(posixError(EIO));

  const std::int64_t end = static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(size);
  if (c->state() == cacheObjState::downloadInProgress) {
    Status waited = waitForRange(*this, *c, end);
    if (!waited) return fail(waited.error());
  }
  c->setLastAccess(Clock::shared().now());

  // Encrypted content (only where encryption is enabled) is answered
  // decrypted with the folder's cipher.
  long n = -1;
  bool decrypted = false;
  if (auto encrypted = c->encryptedPath()) {
    const std::string extension = pathExtension(*encrypted);
    if (extension == "mountencr" || extension == "mountencr2") {
      std::shared_ptr<CCrypto> crypto = encryptorForPath(p);
      if (!crypto) {
        writeLog("encryptor not found when read from path " + p);
        return fail(posixError(EIO));
      }
      auto plain = c->readAndDecrypt(offset, static_cast<std::int64_t>(size), crypto);
      if (!plain) return fail(plain.error());
      std::memcpy(buffer, plain->data(), plain->size());
      n = static_cast<long>(plain->size());
      decrypted = true;
    }
  }
  if (!decrypted) {
    int fd = ::open(c->localUrl().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(posixError(EIO));
    n = readRange(fd, buffer, size, offset);
    ::close(fd);
  }
  if (n == static_cast<long>(size)) return n;

  // Fewer bytes than asked: end of file only when the object itself ends
  // there. Its size is known once its download completed (or from the
  // listing); a file with local changes is its own authority.
  const cacheObjState state = c->state();
  std::optional<std::int64_t> expected;  // bytes the object holds in the range
  if (!holdsLocalChanges(state)) {
    std::optional<std::int64_t> real = c->realFileSize();
    const bool downloadDone = state == cacheObjState::none && cachedFile(p) == c;
    if (real) {
      expected = std::clamp<std::int64_t>(*real - offset, 0, static_cast<std::int64_t>(size));
    } else if (!downloadDone) {
      // Size unknown and the copy is not complete: the range may go on.
      expected = static_cast<std::int64_t>(size);
    }
  }
  if (n >= 0 && (!expected || n >= *expected)) return n;
  if (expected) {
    writeLog("read " + std::to_string(n) + " bytes from " + p + ", need " + std::to_string(size) +
             ", posible download error");
    return fail(posixError(EIO));
  }
  return fail(posixError(static_cast<int>(-n)));
}

}  // namespace korimo

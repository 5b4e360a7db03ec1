// Reading a file of the volume: from its complete cached copy, from its
// local upload file while it is written or uploaded, or from a download that
// is still running once the asked range has arrived.
//
// A read of a running download waits while the download makes progress (it
// is woken when its range has arrived) and fails only when the download ends
// without the bytes, is stopped, or stalls for transferWaitTimeout. Inside a
// call with a deadline (CallDeadline.h) it waits half of the time left at
// most: then its range comes by a request of its own, and a download too
// slow to serve the read in time is replaced by a fresh one. A read
// that starts far beyond what the download has brought does not wait for it:
// it fetches its own range from the remote side, tied to the version of the
// object the download brings, and the whole download goes on for the cache.
// Bytes written locally always come from the local copy.
//
// An open file reads one version of the object: once it answered bytes of
// a version (its ETag, or the copy they came from), it answers no bytes of
// another; when that version is gone from the service before the open file
// had all it needed (the copy started over on the new one, a far read found
// the object changed), its reads fail with EIO. A single read never joins
// two versions: the copy's version is read before and after its bytes. A
// new open reads the version the copy holds then.
//
// A read never answers fewer bytes than the object holds for its range: a
// short count is end of file to every program, so a copy made while the
// data was missing would be silently truncated. When the bytes cannot be
// had, the read fails with EIO instead.
//
// Locks: only the choice of the entry (startDownload) runs under the
// cachedFiles lock; the wait takes the entry's progress lock only; the file
// reads and the ranged request hold no lock.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/baseConnection.h"
#include "engine/crypt/CCrypto.h"
#include "engine/cache/DataFile.h"
#include "engine/cache/cacheObj.h"
#include "engine/cache/FileHandle.h"
#include "foundation/CallDeadline.h"
#include "engine/cache/VersionPin.h"
#include "foundation/Constants.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "foundation/Unicode.h"

namespace korimo {

namespace {

// How far past the end of what a running download has brought a read may
// start and still wait for it; a read further ahead fetches its own range.
// Well above the kernel's read-ahead window, so a reader that keeps pace
// with the download waits for it rather than asking twice for the bytes.
constexpr std::int64_t farAheadDistance = 8 << 20;

bool holdsLocalChanges(cacheObjState state) {
  return state == cacheObjState::writeInProgress || state == cacheObjState::uploadInProgress ||
         state == cacheObjState::uploadError;
}

}  // namespace

std::optional<long> baseConnection::readRangeRemotely(const std::shared_ptr<cacheObj>& entry, const std::string& r,
                                                      char* buffer, std::size_t size, off_t offset,
                                                      bool& versionLost, const std::string& wanted,
                                                      std::string* answered) {
  std::size_t length = size;
  if (std::optional<std::int64_t> objectSize = entry->realFileSize(); objectSize && wanted.empty()) {
    const std::int64_t left = *objectSize - offset;
    length = static_cast<std::size_t>(std::clamp<std::int64_t>(left, 0, static_cast<std::int64_t>(size)));
    if (length == 0) return 0L;
  }
  // Only bytes of one version: the one the open file read before, else the
  // one the download brings; never a file that joins two versions. The
  // request asks for the whole window around the range, which serves the
  // other parts of the same read (the kernel sends them at once).
  const std::uint64_t epoch = entry->version().drops();
  const std::string etag = !wanted.empty() ? wanted : entry->version().etag();
  auto fetch = [&](std::int64_t start, std::int64_t count,
                   const std::string& version) -> std::optional<FarReadWindows::Bytes> {
    VersionPin pin;
    if (!version.empty()) pin.pin(version);
    FarReadWindows::Bytes bytes;
    bytes.data.resize(static_cast<std::size_t>(count));
    Result<std::size_t> got = remoteReadRange(r, start, bytes.data.size(), bytes.data.data(), &pin);
    if (!got) {
      versionLost = got.error().isPosix() && got.error().code == ESTALE;
      // The download learns it too, and starts over on the new version;
      // the kernel forgets the pages it kept of the old one.
      if (versionLost && !version.empty()) {
        entry->version().drop(version);
        notifyFinderOfChanges({r});
      }
      if (!(got.error().isPosix() && got.error().code == ENOTSUP)) {
        writeLog("ranged read of " + r + " failed: " + got.error().localizedDescription());
      }
      return std::nullopt;
    }
    bytes.data.resize(got.value());
    bytes.etag = pin.etag();
    return bytes;
  };
  std::optional<FarReadWindows::Bytes> got =
      entry->farReads().read(offset, length, etag, epoch, fetch, Seconds(transferWaitTimeout));
  if (!got) return std::nullopt;
  std::memcpy(buffer, got->data.data(), got->data.size());
  // Without a version of its own to keep to, a read answers only bytes of
  // the version the copy is of.
  if (wanted.empty() && !got->etag.empty() && !entry->version().pin(got->etag)) {
    versionLost = true;
    return std::nullopt;
  }
  if (answered) *answered = got->etag;
  return static_cast<long>(got->data.size());
}

long baseConnection::readFile(const OptionalPath& path, const UserData* userData, char* buffer,
                              std::size_t size, off_t offset, Error* error) {
  auto fail = [&](const Error& e) -> long {
    if (error) *error = e;
    return -1;
  };
  if (!path || path->empty()) return fail(posixError(ENOENT));
  if (offset < 0) return fail(posixError(EINVAL));
  const std::string p = unicode::decomposed(*path).value_or(*path);
  if (std::shared_ptr<DataFile> kept = removedOpenFile(p)) {
    const long n = kept->readAt(buffer, size, offset);
    return n < 0 ? fail(posixError(static_cast<int>(-n))) : n;
  }
  if (isBeingEncryptedOrDecrypted(p)) return fail(posixError(EPERM));

  // The remote name: of the existing object, else the one a new object
  // would get, else the volume path itself.
  std::string r = p;
  if (auto existing = realPathForLocalPath(p, false)) {
    r = existing.value();
  } else if (auto fresh = realPathForLocalPath(p, true)) {
    r = fresh.value();
  }

  std::shared_ptr<cacheObj> c = startDownload(p, r);
  if (!c) return fail(inputOutputError("No local copy of " + p + " could be had"));

  // Encrypted content (only where encryption is enabled) is answered
  // decrypted with the folder's cipher, from the local copy only.
  std::shared_ptr<CCrypto> crypto;
  if (auto encrypted = c->encryptedPath()) {
    const std::string extension = pathExtension(*encrypted);
    if (extension == "mountencr" || extension == "mountencr2") {
      crypto = encryptorForPath(p);
      if (!crypto) {
        writeLog("encryptor not found when read from path " + p);
        return fail(inputOutputError("No key for the encrypted folder"));
      }
    }
  }

  Result<std::shared_ptr<DataFile>> opened = dataFileFor(c, userData);
  if (!opened) return fail(inputOutputError("The local copy of " + p + " cannot be opened"));
  const std::shared_ptr<DataFile> file = opened.value();

  const std::int64_t end = static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(size);
  // A read waits for a running download for half of what is left of its
  // call's time limit at most; the other half is for its range by a
  // request of its own, should the download not bring it in time.
  const Time readStart = Clock::shared().now();
  const std::optional<Time> callEnd = callDeadline();
  const Time downloadWaitEnd = callEnd ? readStart + (*callEnd - readStart) / 2 : Time::max();
  // The open file this read belongs to (none: a request of its own), which
  // answers bytes of one version of the object only.
  FileHandle* const handle = FileHandle::of(userData);
  auto changed = [&]() -> long {
    writeLog("read of " + p + " failed: the object changed while it was read");
    return fail(inputOutputError("The object " + p + " changed while it was read"));
  };
  // Whether bytes of the copy are of the remote object (not local changes).
  auto remoteCopy = [&] { return !holdsLocalChanges(c->state()); };
  // A far read's own range, of the version this open file read (if any).
  auto readRange = [&](bool& lost) -> std::optional<long> {
    const std::string wanted = handle ? handle->answeredEtag() : std::string();
    std::string answered;
    std::optional<long> got = readRangeRemotely(c, r, buffer, size, offset, lost, wanted, &answered);
    if (got && handle && !handle->admits({nullptr, 0, answered}, true)) return changed();
    if (!got && lost && !wanted.empty()) return changed();
    return got;
  };
  long n = 0;
  // Once a ranged request found the object changed, this read waits for the
  // copy, which starts over on the new version (or has the old one whole).
  bool versionLost = false;
  for (;;) {
    // An open file that read the copy before it started over on another
    // version answers no more bytes; nor one that read another version
    // than the one a copy with local changes was fetched as (a write
    // through another descriptor brought the new version in).
    if (handle) {
      const cacheObj::CopyVersion copy = c->copyVersion();
      if (!handle->admits({c, copy.generation, copy.etag}, false)) return changed();
    }
    // Whether the range was seen in the file of a running download.
    bool rangeSeen = false;
    std::int64_t target = end;
    if (c->state() == cacheObjState::downloadInProgress) {
      if (auto real = c->realFileSize()) target = std::min(target, *real);
      const std::int64_t have = file->length().value_or(0);
      rangeSeen = have >= target;
      if (!rangeSeen && !crypto && !versionLost && offset - have >= farAheadDistance) {
        if (auto got = readRange(versionLost)) return *got;
        if (versionLost) continue;
      }
      if (!rangeSeen) {
        // The copy starting over on another version ends the wait of an
        // open file that read the one before.
        const std::optional<std::uint64_t> answered = handle ? handle->answeredGeneration(c) : std::nullopt;
        const auto stop = [this, &c, answered] {
          return stopDownloads.load() || (answered && c->copyGenerationNow() != *answered);
        };
        const Time waitStart = Clock::shared().now();
        const std::uint64_t waitGeneration = c->copyGeneration();
        // A read that cannot fetch its range itself (encrypted, or of a
        // version gone from the service) has only the download: it waits
        // for it as long as it moves, with no share of a time limit.
        const bool ownRangePossible = !crypto && !versionLost;
        const Time waitEnd = ownRangePossible ? downloadWaitEnd : Time::max();
        switch (c->waitForLength(file, target, transferWaitTimeout, stop, waitEnd)) {
          case cacheObj::WaitEnd::ready:
            rangeSeen = true;
            break;
          case cacheObj::WaitEnd::ended:
            // A download replaced for being too slow (told to stop, gone
            // from the cache) leaves the range to a request of the read's
            // own; one that failed by itself does not (the read fails).
            if (!crypto && !versionLost && c->stopTransfer() && cachedFile(p) != c &&
                file->length().value_or(0) < target) {
              if (auto got = readRange(versionLost)) return *got;
            }
            break;
          case cacheObj::WaitEnd::timedOut: {
            // The download did not bring the range in the read's share of
            // its time limit. One too slow to bring it at all in time makes
            // way for a fresh one; the range comes by a request of its own.
            // Judged only on a wait of the read's whole share, over which
            // the download ran on one version with bytes already in.
            const Time waitedUntil = Clock::shared().now();
            const std::int64_t now = file->length().value_or(0);
            const bool fullShare = (waitedUntil - waitStart) >= (downloadWaitEnd - readStart) * 9 / 10;
            if (ownRangePossible && fullShare && c->copyGeneration() == waitGeneration) {
              (void)replaceSlowDownload(p, c, target - now, have, now - have,
                                        secondsBetween(waitStart, waitedUntil));
            }
            if (!ownRangePossible) break;
            if (auto got = readRange(versionLost)) return *got;
            break;
          }
          case cacheObj::WaitEnd::stopped:
            if (!stopDownloads.load()) continue;
            return fail(inputOutputError("The download of " + p + " was stopped"));
          case cacheObj::WaitEnd::stalled:
            // No progress for a long time: the range may still come by a
            // request of its own; else what the file holds is judged below.
            writeLog("download of " + p + " stalled");
            if (crypto || versionLost) break;
            if (auto got = readRange(versionLost)) return *got;
            break;
        }
      }
    }
    c->setLastAccess(Clock::shared().now());
    const std::uint64_t generation = c->copyGeneration();
    if (crypto) {
      auto plain = c->readAndDecrypt(offset, static_cast<std::int64_t>(size), crypto);
      if (!plain) return fail(plain.error());
      std::memcpy(buffer, plain->data(), plain->size());
      n = static_cast<long>(plain->size());
    } else {
      n = file->readAt(buffer, size, offset);
    }
    // A download that started over on a new version of the object while
    // the file was read: what was read may be of either; read again.
    const cacheObj::CopyVersion copy = c->copyVersion();
    if (copy.generation != generation) continue;
    // Bytes of one version, the copy's: answered only by an open file that
    // read that version before, or nothing yet. Bytes with local changes
    // bind no version (they are this client's own), yet are refused where
    // the copy was fetched as another version than the one read before.
    if (handle && !handle->admits({c, generation, copy.etag}, remoteCopy())) return changed();
    if (n == static_cast<long>(size)) return n;
    // A download that starts over empties the file: a read that found its
    // range there a moment ago waits for it again.
    const bool shrank = rangeSeen && n >= 0 && n < target - offset;
    if (shrank && c->state() == cacheObjState::downloadInProgress) continue;
    break;
  }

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
    return fail(inputOutputError("The local copy of " + p + " ends before the object does"));
  }
  return fail(posixError(static_cast<int>(-n)));
}

}  // namespace korimo

// Reading a file of the volume: from its complete cached copy, from its
// local upload file while it is written or uploaded, or from a download that
// is still running once the asked range has arrived.
//
// A read of a running download waits while the download makes progress (it
// is woken when its range has arrived; each sign of progress is progress of
// its call, CallDeadline.h) and fails only when the download ends without
// the bytes, is stopped, or stalls for transferWaitTimeout or the call's
// time limit. Inside a call with a deadline it waits half of the time left
// at its start at most: then its range comes by a request of its own, and
// a download too slow to serve the read in time is replaced by a fresh one. A read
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
// No read reaches the end of a copy before the copy has passed its check
// (DownloadCheck.h: its length, and its MD5 where the ETag is one): a read
// of a running download whose range reaches into the object's last
// heldTail bytes waits until the download has ended and its copy was
// checked; so does every read of an object small enough to come by one
// request (below heldWholeBelow) whose ETag is the MD5 of its bytes, so that
// no byte of it is answered unchecked. A read of the tail that starts far
// beyond what the download has brought does not wait: it reads no byte of
// the copy, and its own ranged request is checked by its reply (the
// version, the range and the object's length the reply names, the count).
// Otherwise a read so held fetches no range of its own, except the whole
// of such a small object, checked against its ETag before any of it is
// answered, when the download is too slow. A program may thus read all but
// the last bytes of a large copy that is then found wrong: those reads
// cannot be taken back, but its next reads, and its reads of the pages the
// kernel kept, answer EIO (cacheObj::markSpoiled, FileHandle), never a
// clean end of the file.
//
// A read never answers fewer bytes than the object holds for its range: a
// short count is end of file to every program, so a copy made while the
// data was missing would be silently truncated. When the bytes cannot be
// had, the read fails with EIO instead.
//
// Locks: only the choice of the entry (startDownload) runs under the
// cachedFiles lock; the wait takes the entry's progress lock only; the file
// reads and the ranged request hold no lock.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

#include "engine/baseConnection.h"
#include "engine/crypt/CCrypto.h"
#include "engine/cache/CopyCheck.h"
#include "engine/cache/DataFile.h"
#include "engine/cache/RemovedFileContent.h"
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
      // the kernel starts a new inode for it.
      if (versionLost && !version.empty()) {
        entry->version().drop(version);
        renewKernelItem(entry->unencryptedPath(), r, version);
      }
      if (!(got.error().isPosix() && got.error().code == ENOTSUP)) {
        writeLog("ranged read of " + r + " failed: " + got.error().localizedDescription());
      }
      return std::nullopt;
    }
    bytes.data.resize(got.value());
    bytes.etag = pin.etag();
    // What the reply told of the version's bytes serves the copy's checks
    // too, while it is the copy's version.
    entry->version().noteContent(bytes.etag, pin.etagIsNoDigest(), pin.storedMd5());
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

namespace {

// The remote name of volume path `p`: of the existing object, else the one
// a new object would get, else the volume path itself.
std::string remoteNameOf(baseConnection& connection, const std::string& p) {
  std::string r = p;
  if (auto existing = connection.realPathForLocalPath(p, false)) {
    r = existing.value();
  } else if (auto fresh = connection.realPathForLocalPath(p, true)) {
    r = fresh.value();
  }
  return r;
}

// The held start of a download (startDownload): run when run() is asked,
// or when it goes, so that no path leaves the download unqueued.
class HeldDownloadStart {
 public:
  HeldDownloadStart() = default;
  HeldDownloadStart(HeldDownloadStart&& other) noexcept : start_(std::exchange(other.start_, nullptr)) {}
  HeldDownloadStart& operator=(HeldDownloadStart&&) = delete;
  ~HeldDownloadStart() { run(); }
  std::function<void()>* slot() { return &start_; }
  void run() {
    if (!start_) return;
    std::function<void()> start = std::exchange(start_, nullptr);
    start();
  }

 private:
  std::function<void()> start_;
};

// Where a read takes its bytes from: the cache entry of the file (its
// complete copy, its local upload file, or a download still running), the
// entry's data file, and the folder's cipher when the content is encrypted.
struct ReadSource {
  std::shared_ptr<cacheObj> entry;
  std::shared_ptr<DataFile> file;
  std::shared_ptr<CCrypto> crypto;
  // Queues the download of an entry this read made, which waits for it.
  HeldDownloadStart heldStart;
};

// A download that just failed has removed its file and leaves the cache a
// moment later: a read that found it in between waits until it is gone
// (briefly, as nothing but bookkeeping is left of it, and within the call's
// time), and starts the next one.
std::shared_ptr<cacheObj> downloadOtherThanFailed(baseConnection& connection, const std::string& p,
                                                  const std::string& r, const std::shared_ptr<cacheObj>& failed) {
  std::chrono::nanoseconds wait = std::chrono::milliseconds(500);
  if (auto left = realTimeLeftInCall()) wait = std::min(wait, *left);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (connection.cachedFile(p) == failed && failed->state() == cacheObjState::downloadInProgress &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::shared_ptr<cacheObj> next = connection.startDownload(p, r);
  return next == failed ? nullptr : next;
}

// Chooses the source of a read of `p`: the entry startDownload answers
// (starting the download where there is no complete copy), the folder's
// cipher, and the data file, opened through the open file's handle.
Result<ReadSource> chooseSource(baseConnection& connection, const std::string& p, const std::string& r,
                                const UserData* userData) {
  ReadSource source;
  source.entry = connection.startDownload(p, r, source.heldStart.slot());
  if (!source.entry) return inputOutputError("No local copy of " + p + " could be had");
  // A running download's file exists from its start: one that is gone is a
  // failed download's.
  if (source.entry->state() == cacheObjState::downloadInProgress &&
      ::access(source.entry->localUrl().c_str(), F_OK) != 0 && errno == ENOENT) {
    source.entry = downloadOtherThanFailed(connection, p, r, source.entry);
    if (!source.entry) return inputOutputError("No local copy of " + p + " could be had");
  }

  // Encrypted content (only where encryption is enabled) is answered
  // decrypted with the folder's cipher, from the local copy only.
  if (auto encrypted = source.entry->encryptedPath()) {
    const std::string extension = pathExtension(*encrypted);
    if (extension == "mountencr" || extension == "mountencr2") {
      source.crypto = connection.encryptorForPath(p);
      if (!source.crypto) {
        writeLog("encryptor not found when read from path " + p);
        return inputOutputError("No key for the encrypted folder");
      }
    }
  }

  Result<std::shared_ptr<DataFile>> opened = dataFileFor(source.entry, userData);
  if (!opened) return inputOutputError("The local copy of " + p + " cannot be opened");
  source.file = opened.value();
  return source;
}

// One read once its source is chosen: it waits for its range while a
// download brings it (or fetches the range by a request of its own), reads
// it from the copy, holds the open file to the one version it reads, and
// judges a short count at the end.
class FileRead {
 public:
  FileRead(baseConnection& connection, const std::string& p, const std::string& r, ReadSource source,
           FileHandle* handle, char* buffer, std::size_t size, off_t offset, Error* error);

  // The read's answer: the count of bytes read into the buffer, or -1 with
  // the error set.
  long answer();

 private:
  // Where a step leaves the read: on to the next step, back to the start of
  // the loop (the copy changed under it), or done with `value` as answer.
  struct Next {
    enum Kind : std::uint8_t { goOn, again, done };
    Kind kind = goOn;
    long value = 0;
  };

  long fail(const Error& e);
  long changed();
  bool copyStillFits();
  bool farFirstRead() const;
  void startHeldDownload();
  Next waitForDownload(bool& rangeSeen, std::int64_t& target);
  Next waitForRange(std::int64_t have, std::int64_t target, bool& rangeSeen);
  Next afterTimedOut(Time waitStart, std::uint64_t waitGeneration, std::int64_t have, std::int64_t target,
                     bool ownRangePossible);
  std::optional<long> readOwnRange();
  bool heldUntilChecked() const;
  bool heldWhole() const;
  Next waitForCheckedCopy(bool& rangeSeen, std::int64_t target);
  long readCheckedWhole();
  Next readCopy(long& n, bool rangeSeen, std::int64_t target);
  bool remoteCopy();
  long judgeShortRead(long n);

  baseConnection& connection_;
  const std::string& p_;
  const std::string& r_;
  const std::shared_ptr<cacheObj> c_;
  const std::shared_ptr<DataFile> file_;
  const std::shared_ptr<CCrypto> crypto_;
  char* const buffer_;
  const std::size_t size_;
  const off_t offset_;
  Error* const error_;
  const std::int64_t end_;
  // A read waits for a running download for half of what is left of its
  // call's time limit at most; the other half is for its range by a
  // request of its own, should the download not bring it in time.
  const Time readStart_;
  const Time downloadWaitEnd_;
  // The open file this read belongs to (none: a request of its own), which
  // answers bytes of one version of the object only.
  FileHandle* const handle_;
  // Once a ranged request found the object changed, this read waits for the
  // copy, which starts over on the new version (or has the old one whole).
  bool versionLost_ = false;
  // Queues the download of the entry this read made (startDownload): run
  // once the read's own ranged request answered (farFirstRead), else at
  // once; never left unrun.
  HeldDownloadStart heldStart_;
};

// The end of a read's wait for a running download: half of what is left of
// its call's time limit, or none outside a call with a deadline.
Time downloadWaitEndFor(Time readStart) {
  const std::optional<Time> callEnd = callDeadline();
  return callEnd ? readStart + (*callEnd - readStart) / 2 : Time::max();
}

FileRead::FileRead(baseConnection& connection, const std::string& p, const std::string& r, ReadSource source,
                   FileHandle* handle, char* buffer, std::size_t size, off_t offset, Error* error)
    : connection_(connection),
      p_(p),
      r_(r),
      c_(std::move(source.entry)),
      file_(std::move(source.file)),
      crypto_(std::move(source.crypto)),
      buffer_(buffer),
      size_(size),
      offset_(offset),
      error_(error),
      end_(static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(size)),
      readStart_(Clock::shared().now()),
      downloadWaitEnd_(downloadWaitEndFor(readStart_)),
      handle_(handle),
      heldStart_(std::move(source.heldStart)) {}

// A first read that starts far into an object it can fetch a range of
// (neither encrypted nor held whole until its check): its own ranged request
// goes before the download of the whole, which would share the service's
// bandwidth with it while the program waits for its bytes.
bool FileRead::farFirstRead() const {
  const std::optional<std::int64_t> real = c_->realFileSize();
  return !crypto_ && real && offset_ >= farAheadDistance && offset_ < *real && !heldWhole();
}

void FileRead::startHeldDownload() { heldStart_.run(); }

long FileRead::fail(const Error& e) {
  if (error_) *error_ = e;
  return -1;
}

long FileRead::changed() {
  writeLog("read of " + p_ + " failed: the object changed while it was read");
  return fail(inputOutputError("The object " + p_ + " changed while it was read"));
}

long FileRead::answer() {
  if (!farFirstRead()) startHeldDownload();
  long n = 0;
  for (;;) {
    if (!copyStillFits()) return changed();
    // Whether the range was seen in the file of a running download.
    bool rangeSeen = false;
    std::int64_t target = end_;
    if (c_->state() == cacheObjState::downloadInProgress) {
      const Next waited = waitForDownload(rangeSeen, target);
      if (waited.kind == Next::again) continue;
      if (waited.kind == Next::done) return waited.value;
    }
    const Next read = readCopy(n, rangeSeen, target);
    if (read.kind == Next::again) continue;
    if (read.kind == Next::done) return read.value;
    break;
  }
  return judgeShortRead(n);
}

// An open file that read the copy before it started over on another
// version answers no more bytes; nor one that read another version
// than the one a copy with local changes was fetched as (a write
// through another descriptor brought the new version in).
bool FileRead::copyStillFits() {
  if (!handle_) return true;
  const cacheObj::CopyVersion copy = c_->copyVersion();
  return handle_->admits({c_, copy.generation, copy.etag}, false);
}

// A running download: the range is in its file already, or fetched by a
// request of the read's own when the read starts far beyond what the
// download has brought, or waited for. Sets `target` (the end of the range
// the object holds) and whether the range was seen in the file.
FileRead::Next FileRead::waitForDownload(bool& rangeSeen, std::int64_t& target) {
  const std::optional<std::int64_t> real = c_->realFileSize();
  if (real) target = std::min(target, *real);
  const std::int64_t have = file_->length().value_or(0);
  // Far ahead, also in the held tail: the bytes of the read's own request
  // are checked by their reply (the version, the range and the object's
  // length it names, the count), not by the copy's check. An object held
  // whole is never read by a range alone.
  if (have < target && real && !heldWhole() && !crypto_ && !versionLost_ && offset_ - have >= farAheadDistance) {
    const std::optional<long> got = readOwnRange();
    startHeldDownload();
    if (got) return {Next::done, *got};
    if (versionLost_) return {Next::again};
  }
  startHeldDownload();
  if (heldUntilChecked()) return waitForCheckedCopy(rangeSeen, target);
  rangeSeen = have >= target;
  if (rangeSeen) return {Next::goOn};
  return waitForRange(have, target, rangeSeen);
}

// Whether the read must wait for the copy's check: its range reaches into
// the object's held tail (or the object's end is not known), or the object
// is held whole.
bool FileRead::heldUntilChecked() const {
  const std::optional<std::int64_t> real = c_->realFileSize();
  if (!real) return true;
  if (heldWhole()) return true;
  return end_ > std::max<std::int64_t>(0, *real - heldTail);
}

// A copy of one request whose ETag is the MD5 of its bytes: none of it is
// answered before the check.
bool FileRead::heldWhole() const {
  const std::optional<std::int64_t> real = c_->realFileSize();
  return real && *real < heldWholeBelow && VersionPin::isContentDigest(c_->version().etag());
}

// Waits until the download has ended with its copy checked and kept (the
// entry is still the file's cached copy), then reads it as any complete
// copy. A copy that failed its check, or a download that ended without
// one, answers EIO. For a small object held whole, a download too slow to
// end within the call's time limit (judged over each half of it) makes way
// for a fresh one, and the object is fetched whole by a request of the
// read's own, checked before any of it is answered; a large object's tail
// waits for its download as long as its bytes keep coming (each sign of
// progress moves the call's deadline).
FileRead::Next FileRead::waitForCheckedCopy(bool& rangeSeen, std::int64_t target) {
  const std::optional<std::uint64_t> answered = handle_ ? handle_->answeredGeneration(c_) : std::nullopt;
  const auto stop = [this, answered] {
    return connection_.stopDownloads.load() || (answered && c_->copyGenerationNow() != *answered);
  };
  const bool ownWholePossible = !crypto_ && !versionLost_ && heldWhole();
  // The download's pace is judged over windows of half the call's time (the
  // read's share of it): one too slow to end within the call's time limit
  // makes way for a request of the read's own; one that keeps pace is
  // waited for, a window at a time.
  const bool windowed = ownWholePossible && downloadWaitEnd_ != Time::max();
  const Time::duration share = windowed ? downloadWaitEnd_ - readStart_ : Time::duration::zero();
  Time windowStart = Clock::shared().now();
  std::uint64_t windowGeneration = c_->copyGeneration();
  std::int64_t windowHad = file_->length().value_or(0);
  Time waitEnd = windowed ? downloadWaitEnd_ : Time::max();
  for (bool waiting = true; waiting;) {
    switch (c_->waitForLength(file_, std::numeric_limits<std::int64_t>::max(), transferWaitTimeout, stop, waitEnd)) {
      case cacheObj::WaitEnd::ready:
      case cacheObj::WaitEnd::ended:
        waiting = false;
        break;
      case cacheObj::WaitEnd::stopped:
        if (!connection_.stopDownloads.load()) return {Next::again};
        return {Next::done, fail(inputOutputError("The download of " + p_ + " was stopped"))};
      case cacheObj::WaitEnd::timedOut: {
        const Time waitedUntil = Clock::shared().now();
        // The call's own deadline (no progress for its time limit) ends the
        // wait whatever the window.
        const std::optional<Time> callEnd = callDeadline();
        if (windowed && !(callEnd && waitedUntil >= *callEnd)) {
          const std::int64_t now = file_->length().value_or(0);
          const std::optional<std::int64_t> real = c_->realFileSize();
          if (c_->copyGeneration() == windowGeneration && real &&
              connection_.replaceSlowDownload(p_, c_, *real - now, windowHad, now - windowHad,
                                              secondsBetween(windowStart, waitedUntil))) {
            return {Next::done, readCheckedWhole()};
          }
          windowStart = waitedUntil;
          windowGeneration = c_->copyGeneration();
          windowHad = now;
          waitEnd = waitedUntil + share;
          break;
        }
        writeLog("read of " + p_ + " failed: its download did not end within the call's time limit");
        return {Next::done, fail(inputOutputError("The download of " + p_ + " did not end in time"))};
      }
      case cacheObj::WaitEnd::stalled:
        writeLog("download of " + p_ + " stalled");
        if (ownWholePossible) return {Next::done, readCheckedWhole()};
        return {Next::done, fail(inputOutputError("The download of " + p_ + " stalled"))};
    }
  }
  // Ended: only a copy that was checked and kept is read; one replaced for
  // being too slow leaves a small object to a request of the read's own.
  if (c_->state() != cacheObjState::downloadInProgress && connection_.cachedFile(p_) == c_) {
    rangeSeen = file_->length().value_or(0) >= target;
    return {Next::goOn};
  }
  if (ownWholePossible && c_->stopTransfer() && !connection_.stopDownloads.load()) {
    return {Next::done, readCheckedWhole()};
  }
  // Refused for good by the service: said as a file system says it.
  if (c_->downloadRefused()) {
    writeLog("read of " + p_ + " failed: the service refused its download");
    return {Next::done, fail(makeError(posixErrorDomain, EACCES, "The service refused the content of " + p_))};
  }
  writeLog("read of " + p_ + " failed: its download ended without a checked copy");
  return {Next::done, fail(inputOutputError("The download of " + p_ + " brought no checked copy"))};
}

// The whole of a small object by a request of the read's own, of the
// version the open file read (else the copy's), answered only when its
// bytes are those of the ETag.
long FileRead::readCheckedWhole() {
  const std::optional<std::int64_t> real = c_->realFileSize();
  if (!real) return fail(inputOutputError("The size of " + p_ + " is not known"));
  const std::string wanted = handle_ ? handle_->answeredEtag() : std::string();
  std::string whole(static_cast<std::size_t>(*real), '\0');
  std::string answered;
  std::optional<long> got = connection_.readRangeRemotely(c_, r_, whole.data(), whole.size(), 0, versionLost_,
                                                          wanted, &answered);
  if (!got && versionLost_ && !wanted.empty()) return changed();
  if (!got) return fail(inputOutputError("The bytes of " + p_ + " could not be had"));
  const std::string etag = !answered.empty() ? answered : c_->version().etag();
  // The MD5 of the version's bytes: as its replies told it while it is the
  // copy's version (a stored one, or none where encryption makes the ETag
  // no digest), else the ETag where it is one. Without one the bytes are
  // checked for their length only, as the download's copy would be.
  std::string md5 = VersionPin::quoted(etag) == VersionPin::quoted(c_->version().etag()) ? c_->version().contentMd5()
                    : VersionPin::isContentDigest(etag)                                ? etag
                                                                                       : std::string();
  const std::string_view bytes(whole.data(), static_cast<std::size_t>(std::max<long>(*got, 0)));
  if (*got != *real || (!md5.empty() && !bytesMatchDigest(bytes, md5))) {
    writeLog("read of " + p_ + " failed: the bytes of its own request are not those of the object's version " + etag);
    return fail(inputOutputError("The bytes of " + p_ + " are not those of its version"));
  }
  if (handle_ && !handle_->admits({nullptr, 0, etag}, true)) return changed();
  if (offset_ >= *real) return 0;
  const auto count = static_cast<std::size_t>(std::min<std::int64_t>(end_, *real) - offset_);
  std::memcpy(buffer_, whole.data() + offset_, count);
  return static_cast<long>(count);
}

// Waits until the download's file holds the range (`have` bytes at the
// start), then judges how the wait ended.
FileRead::Next FileRead::waitForRange(std::int64_t have, std::int64_t target, bool& rangeSeen) {
  // The copy starting over on another version ends the wait of an
  // open file that read the one before.
  const std::optional<std::uint64_t> answered = handle_ ? handle_->answeredGeneration(c_) : std::nullopt;
  const auto stop = [this, answered] {
    return connection_.stopDownloads.load() || (answered && c_->copyGenerationNow() != *answered);
  };
  const Time waitStart = Clock::shared().now();
  const std::uint64_t waitGeneration = c_->copyGeneration();
  // A read that cannot fetch its range itself (encrypted, or of a
  // version gone from the service) has only the download: it waits
  // for it as long as it moves, until the call's deadline (which its
  // progress moves).
  const bool ownRangePossible = !crypto_ && !versionLost_;
  const Time waitEnd = ownRangePossible ? downloadWaitEnd_ : Time::max();
  switch (c_->waitForLength(file_, target, transferWaitTimeout, stop, waitEnd)) {
    case cacheObj::WaitEnd::ready:
      rangeSeen = true;
      break;
    case cacheObj::WaitEnd::ended:
      // A download replaced for being too slow (told to stop, gone
      // from the cache) leaves the range to a request of the read's
      // own; one that failed by itself does not (the read fails).
      if (!crypto_ && !versionLost_ && c_->stopTransfer() && connection_.cachedFile(p_) != c_ &&
          file_->length().value_or(0) < target) {
        if (auto got = readOwnRange()) return {Next::done, *got};
      }
      break;
    case cacheObj::WaitEnd::timedOut:
      return afterTimedOut(waitStart, waitGeneration, have, target, ownRangePossible);
    case cacheObj::WaitEnd::stopped:
      if (!connection_.stopDownloads.load()) return {Next::again};
      return {Next::done, fail(inputOutputError("The download of " + p_ + " was stopped"))};
    case cacheObj::WaitEnd::stalled:
      // No progress for a long time: the range may still come by a
      // request of its own; else what the file holds is judged below.
      writeLog("download of " + p_ + " stalled");
      if (crypto_ || versionLost_) break;
      if (auto got = readOwnRange()) return {Next::done, *got};
      break;
  }
  return {Next::goOn};
}

// The download did not bring the range in the read's share of
// its time limit. One too slow to bring it at all in time makes
// way for a fresh one; the range comes by a request of its own.
// Judged only on a wait of the read's whole share, over which
// the download ran on one version with bytes already in.
FileRead::Next FileRead::afterTimedOut(Time waitStart, std::uint64_t waitGeneration, std::int64_t have,
                                       std::int64_t target, bool ownRangePossible) {
  const Time waitedUntil = Clock::shared().now();
  const std::int64_t now = file_->length().value_or(0);
  const bool fullShare = (waitedUntil - waitStart) >= (downloadWaitEnd_ - readStart_) * 9 / 10;
  if (ownRangePossible && fullShare && c_->copyGeneration() == waitGeneration) {
    (void)connection_.replaceSlowDownload(p_, c_, target - now, have, now - have,
                                          secondsBetween(waitStart, waitedUntil));
  }
  if (!ownRangePossible) return {Next::goOn};
  if (auto got = readOwnRange()) return {Next::done, *got};
  return {Next::goOn};
}

// A far read's own range, of the version this open file read (if any).
std::optional<long> FileRead::readOwnRange() {
  const std::string wanted = handle_ ? handle_->answeredEtag() : std::string();
  std::string answered;
  std::optional<long> got =
      connection_.readRangeRemotely(c_, r_, buffer_, size_, offset_, versionLost_, wanted, &answered);
  if (got && handle_ && !handle_->admits({nullptr, 0, answered}, true)) return changed();
  if (!got && versionLost_ && !wanted.empty()) return changed();
  return got;
}

// Reads the range from the copy into the buffer (decrypted where the
// content is encrypted), `n` the count, and checks the version of the bytes
// against the open file's: done once they may be answered in full, again
// when the copy started over under the read.
FileRead::Next FileRead::readCopy(long& n, bool rangeSeen, std::int64_t target) {
  c_->setLastAccess(Clock::shared().now());
  const std::uint64_t generation = c_->copyGeneration();
  if (crypto_) {
    auto plain = c_->readAndDecrypt(offset_, static_cast<std::int64_t>(size_), crypto_);
    if (!plain) return {Next::done, fail(plain.error())};
    if (!plain->empty()) std::memcpy(buffer_, plain->data(), plain->size());
    n = static_cast<long>(plain->size());
  } else {
    n = file_->readAt(buffer_, size_, offset_);
  }
  // A download that started over on a new version of the object while
  // the file was read: what was read may be of either; read again.
  const cacheObj::CopyVersion copy = c_->copyVersion();
  if (copy.generation != generation) return {Next::again};
  // Bytes of one version, the copy's: answered only by an open file that
  // read that version before, or nothing yet. Bytes with local changes
  // bind no version (they are this client's own), yet are refused where
  // the copy was fetched as another version than the one read before.
  if (handle_ && !handle_->admits({c_, generation, copy.etag}, remoteCopy())) return {Next::done, changed()};
  if (n == static_cast<long>(size_)) return {Next::done, n};
  // A download that starts over empties the file: a read that found its
  // range there a moment ago waits for it again.
  const bool shrank = rangeSeen && n >= 0 && n < target - offset_;
  if (shrank && c_->state() == cacheObjState::downloadInProgress) return {Next::again};
  return {Next::goOn};
}

// Whether bytes of the copy are of the remote object (not local changes).
bool FileRead::remoteCopy() { return !holdsLocalChanges(c_->state()); }

// Fewer bytes than asked: end of file only when the object itself ends
// there. Its size is known once its download completed (or from the
// listing); a file with local changes is its own authority.
long FileRead::judgeShortRead(long n) {
  const cacheObjState state = c_->state();
  std::optional<std::int64_t> expected;  // bytes the object holds in the range
  if (!holdsLocalChanges(state)) {
    std::optional<std::int64_t> real = c_->realFileSize();
    const bool downloadDone = state == cacheObjState::none && connection_.cachedFile(p_) == c_;
    if (real) {
      expected = std::clamp<std::int64_t>(*real - offset_, 0, static_cast<std::int64_t>(size_));
    } else if (!downloadDone) {
      // Size unknown and the copy is not complete: the range may go on.
      expected = static_cast<std::int64_t>(size_);
    }
  }
  if (n >= 0 && (!expected || n >= *expected)) return n;
  if (expected) {
    writeLog("read " + std::to_string(n) + " bytes from " + p_ + ", need " + std::to_string(size_) +
             ", posible download error");
    return fail(inputOutputError("The local copy of " + p_ + " ends before the object does"));
  }
  return fail(posixError(static_cast<int>(-n)));
}

}  // namespace

long baseConnection::readFile(const OptionalPath& path, const UserData* userData, char* buffer,
                              std::size_t size, off_t offset, Error* error) {
  auto fail = [&](const Error& e) -> long {
    if (error) *error = e;
    return -1;
  };
  if (!path || path->empty()) return fail(posixError(ENOENT));
  if (offset < 0) return fail(posixError(EINVAL));
  const std::string p = unicode::decomposed(*path).value_or(*path);
  if (std::shared_ptr<RemovedFileContent> kept = removedOpenFile(p)) {
    const long n = kept->read(buffer, size, offset);
    return n < 0 ? fail(posixError(static_cast<int>(-n))) : n;
  }
  if (isBeingEncryptedOrDecrypted(p)) return fail(posixError(EPERM));

  // An open file that read bytes of a copy found wrong answers no more,
  // and starts no new download (the kernel tries a failed read again).
  if (FileHandle* handle = FileHandle::of(userData); handle && handle->answeredSpoiledBytes()) {
    return fail(inputOutputError("The open file " + p + " read bytes that were not the object's"));
  }
  const std::string r = remoteNameOf(*this, p);
  Result<ReadSource> source = chooseSource(*this, p, r, userData);
  if (!source) return fail(source.error());
  FileRead read(*this, p, r, std::move(source).value(), FileHandle::of(userData), buffer, size, offset, error);
  return read.answer();
}

}  // namespace korimo

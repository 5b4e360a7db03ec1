#include "engine/cache/cacheObj.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "engine/AppDelegateServices.h"
#include "engine/baseConnection.h"
#include "engine/cache/DataFile.h"
#include "foundation/CallDeadline.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/Log.h"
#include "foundation/OwnFile.h"
#include "foundation/PathHelpers.h"

namespace korimo {

namespace {

bool keepsLocalFile(cacheObjState state) {
  return state == cacheObjState::writeInProgress || state == cacheObjState::uploadInProgress ||
         state == cacheObjState::uploadError;
}

bool isInsideFolder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  return path.starts_with(prefix);
}

// Copies `from` to `to` (a new file, mode 0600) and syncs it; the caller
// renames it into place. Answers the errno of the first failure, or 0.
int copyFileSynced(const std::string& from, const std::string& to) {
  int in = openOwnRegularFile(from, O_RDONLY);
  if (in < 0) return -in;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return e;
  }
  int failure = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      done += w;
    }
    if (failure) break;
  }
  if (!failure && ::fsync(out) != 0) failure = errno;
  if (::close(out) != 0 && !failure) failure = errno;
  ::close(in);
  return failure;
}

}  // namespace

std::shared_ptr<cacheObj> cacheObj::make(const std::shared_ptr<baseConnection>& connection, bool forWrite) {
  return std::shared_ptr<cacheObj>(new cacheObj(connection, forWrite));
}

cacheObj::cacheObj(const std::shared_ptr<baseConnection>& connection, bool forWrite)
    : Monitor(lockRank::cacheEntry, "cacheObj"),
      connection_(connection),
      // "" when the folder cannot be had: nothing is written through it.
      localUrl_(fileInFolder(forWrite ? appDelegate().uploadsFolderPath() : appDelegate().cacheFolderPath(),
                             newUUIDString())),
      _state(forWrite ? cacheObjState::writeInProgress : cacheObjState::downloadInProgress),
      _lastAccess(Clock::shared().now()),
      downloading_(!forWrite) {}

cacheObj::~cacheObj() {
  // Nobody else holds the object any more; the lock is taken all the same,
  // as every other access to the fields does.
  std::string file;
  bool keep = synchronizedOn(*this, [&] {
    _progress = nullptr;
    file = localUrl_;
    return keepsLocalFile(_state);
  });
  // A pending or failed upload keeps its file in the uploads folder, where
  // the start-up restore finds it; a failed delete is left behind.
  if (!keep) ::unlink(file.c_str());
}

bool cacheObj::stopTransfer() {
  return synchronizedOn(*this, [&] { return _stopTransfer; });
}
void cacheObj::setStopTransfer(bool value) {
  const bool changed = synchronizedOn(*this, [&] { return std::exchange(_stopTransfer, value) != value; });
  if (!changed) return;
  if (auto owner = connection()) owner->transfersChanged.notify();
}
bool cacheObj::writeDelayed() {
  return synchronizedOn(*this, [&] { return _writeDelayed || _writesInProgress > 0; });
}
void cacheObj::setWriteDelayed(bool value) {
  synchronizedOn(*this, [&] { _writeDelayed = value; });
}
void cacheObj::beginWrite() {
  synchronizedOn(*this, [&] { ++_writesInProgress; });
}
void cacheObj::endWrite() {
  synchronizedOn(*this, [&] {
    if (_writesInProgress > 0) --_writesInProgress;
  });
}
bool cacheObj::useLocalFileDate() {
  return synchronizedOn(*this, [&] { return _useLocalFileDate; });
}
void cacheObj::setUseLocalFileDate(bool value) {
  synchronizedOn(*this, [&] { _useLocalFileDate = value; });
}
cacheObjState cacheObj::state() {
  return synchronizedOn(*this, [&] { return _state; });
}

void cacheObj::setState(cacheObjState value) {
  const bool changed = synchronizedOn(*this, [&] {
    if (_state == value) return false;
    _state = value;
    {
      std::lock_guard lock(progressMu_);
      downloading_ = value == cacheObjState::downloadInProgress;
      ++wakeUps_;
    }
    progressCv_.notify_all();
    if (value == cacheObjState::downloadInProgress || value == cacheObjState::uploadInProgress) {
      _stopTransfer = false;
    }
    // From its first upload on, the object may exist on the service.
    if (value == cacheObjState::uploadInProgress) _onlyHere = false;
    if (value == cacheObjState::writeInProgress || value == cacheObjState::uploadInProgress) {
      _useLocalFileDate = true;
      setUploadRetryCnt(0);
      _uploadRefused = false;
    }
    if (value == cacheObjState::writeInProgress && !isInsideFolder(localUrl_, appDelegate().uploadsFolderPath())) {
      moveToUploadFolder();
    }
    _lastAccess = Clock::shared().now();
    return true;
  });
  // Those waiting for a transfer to end (or a file to go idle) look again.
  if (changed) {
    if (auto owner = connection()) owner->transfersChanged.notify();
  }
}

std::int64_t cacheObj::uploadRetryCnt() {
  return synchronizedOn(*this, [&] { return _uploadRetryCnt; });
}
void cacheObj::setUploadRetryCnt(std::int64_t value) {
  synchronizedOn(*this, [&] { _uploadRetryCnt = value; });
}
bool cacheObj::waitingToRetry() {
  return synchronizedOn(*this, [&] { return _waitingToRetry; });
}
void cacheObj::setWaitingToRetry(bool value) {
  synchronizedOn(*this, [&] { _waitingToRetry = value; });
}
bool cacheObj::uploadRefused() {
  return synchronizedOn(*this, [&] { return _uploadRefused; });
}
void cacheObj::setUploadRefused(bool value) {
  synchronizedOn(*this, [&] { _uploadRefused = value; });
}

bool cacheObj::onlyHere() {
  return synchronizedOn(*this, [&] { return _onlyHere; });
}
void cacheObj::setOnlyHere(bool value) {
  synchronizedOn(*this, [&] { _onlyHere = value; });
}
std::optional<std::string> cacheObj::unencryptedPath() {
  return synchronizedOn(*this, [&] { return _unencryptedPath; });
}
void cacheObj::setUnencryptedPath(std::optional<std::string> value) {
  synchronizedOn(*this, [&] { _unencryptedPath = std::move(value); });
}
std::optional<std::string> cacheObj::encryptedPath() {
  return synchronizedOn(*this, [&] { return _encryptedPath; });
}
void cacheObj::setEncryptedPath(std::optional<std::string> value) {
  synchronizedOn(*this, [&] { _encryptedPath = std::move(value); });
}
std::optional<std::int64_t> cacheObj::realFileSize() {
  return synchronizedOn(*this, [&] { return _realFileSize; });
}
void cacheObj::setRealFileSize(std::optional<std::int64_t> value) {
  synchronizedOn(*this, [&] { _realFileSize = value; });
}
std::optional<FileAttributeDict> cacheObj::oldAttributes() {
  return synchronizedOn(*this, [&] { return _oldAttributes; });
}
void cacheObj::setOldAttributes(std::optional<FileAttributeDict> value) {
  synchronizedOn(*this, [&] { _oldAttributes = std::move(value); });
}
Time cacheObj::lastAccess() {
  return synchronizedOn(*this, [&] { return _lastAccess; });
}
void cacheObj::setLastAccess(Time value) {
  synchronizedOn(*this, [&] { _lastAccess = value; });
}
CacheProgress cacheObj::progress() {
  return synchronizedOn(*this, [&] { return _progress; });
}
void cacheObj::setProgress(CacheProgress value) {
  synchronizedOn(*this, [&] { _progress = std::move(value); });
}

std::string cacheObj::localUrl() {
  return synchronizedOn(*this, [&] { return localUrl_; });
}

void cacheObj::moveToUploadFolder() {
  synchronizedOn(*this, [&] {
    const std::string destination = fileInFolder(appDelegate().uploadsFolderPath(), newUUIDString());
    if (destination.empty()) {
      writeLog("cannot move cache file into the uploads folder: the uploads folder cannot be used");
      return;
    }
    if (::rename(localUrl_.c_str(), destination.c_str()) == 0) {
      localUrl_ = destination;
      return;
    }
    int failure = errno;
    if (failure == EXDEV) {
      // Another file system: copy, sync, then put the copy in place, so that
      // the data exists in one of the two places at every moment.
      const std::string partial = destination + ".partial";
      failure = copyFileSynced(localUrl_, partial);
      if (!failure && ::rename(partial.c_str(), destination.c_str()) != 0) failure = errno;
      if (!failure) {
        ::unlink(localUrl_.c_str());
        localUrl_ = destination;
        return;
      }
      ::unlink(partial.c_str());
    }
    writeLog("cannot move cache file into the uploads folder: " + std::generic_category().message(failure));
  });
}

bool cacheObj::moveToCacheFolder() {
  return synchronizedOn(*this, [&] {
    if (_state != cacheObjState::none || !isInsideFolder(localUrl_, appDelegate().uploadsFolderPath())) return true;
    // A cache folder that cannot be used (not private) takes nothing.
    const std::string cache = appDelegate().cacheFolderPath();
    if (cache.empty()) return false;
    const std::string destination = fileInFolder(cache, newUUIDString());
    if (::rename(localUrl_.c_str(), destination.c_str()) == 0) {
      localUrl_ = destination;
      return true;
    }
    const int failure = errno;
    // Gone already: nothing left behind. Another file system: a copy would
    // cost as much as the file; the caller lets the copy go instead.
    if (failure == EXDEV) return false;
    if (failure != ENOENT) {
      writeLog("cannot move an uploaded file into the cache folder: " + std::generic_category().message(failure));
    }
    return true;
  });
}

void cacheObj::wakeReads() {
  {
    std::lock_guard lock(progressMu_);
    ++wakeUps_;
  }
  progressCv_.notify_all();
}

void cacheObj::noteDownloadProgress() {
  std::shared_ptr<DataFile> file;
  std::int64_t nearest = 0;
  {
    std::lock_guard lock(progressMu_);
    ++progressCount_;
    lastNote_ = Clock::shared().now();
    if (waitTargets_.empty()) return;
    file = waitFile_;
    nearest = *waitTargets_.begin();
  }
  // Only a read whose range is there now is woken (the others would only
  // look and sleep again); the count and its time tell every waiter that
  // the download moves when its own deadline comes.
  std::optional<std::int64_t> length = file ? file->length() : std::nullopt;
  if (!length || *length >= nearest) wakeReads();
}

void cacheObj::noteDownloadQueued() {
  std::lock_guard lock(progressMu_);
  queued_ = true;
}

void cacheObj::noteDownloadStarted() {
  {
    std::lock_guard lock(progressMu_);
    queued_ = false;
    ++wakeUps_;
  }
  progressCv_.notify_all();
}

void cacheObj::restartCopy() {
  const std::string file = localUrl();
  {
    // The file is emptied and the generation changed in one hold, so that a
    // read that read across the change sees it.
    std::lock_guard lock(progressMu_);
    if (::truncate(file.c_str(), 0) != 0) {
      writeLog("cannot empty the cache file " + file + ": " + std::generic_category().message(errno));
    }
    ++copyGeneration_;
    copyGenerationNow_.store(copyGeneration_);
    copyEtag_.clear();
    copyLengthOnly_ = false;
    ++wakeUps_;
  }
  progressCv_.notify_all();
}

cacheObj::CopyVersion cacheObj::copyVersion() {
  std::lock_guard lock(progressMu_);
  return CopyVersion{copyGeneration_, copyEtag_};
}

void cacheObj::noteCopyEtag(std::uint64_t generation, const std::string& etag) {
  if (etag.empty()) return;
  std::lock_guard lock(progressMu_);
  if (generation == copyGeneration_ && copyEtag_.empty()) copyEtag_ = etag;
}

void cacheObj::setCopyLengthOnly(bool lengthOnly) {
  std::lock_guard lock(progressMu_);
  copyLengthOnly_ = lengthOnly;
}

bool cacheObj::copyLengthOnly() {
  std::lock_guard lock(progressMu_);
  return copyLengthOnly_;
}

void cacheObj::markSpoiled() { spoiled_->store(true); }

void cacheObj::noteUploadedEtag(const std::string& etag) {
  if (etag.empty()) return;
  std::lock_guard lock(progressMu_);
  copyEtag_ = etag;
}

std::uint64_t cacheObj::copyGeneration() {
  std::lock_guard lock(progressMu_);
  return copyGeneration_;
}

bool cacheObj::downloadQueued() {
  std::lock_guard lock(progressMu_);
  return queued_;
}

cacheObj::WaitEnd cacheObj::waitForLength(const std::shared_ptr<DataFile>& file, std::int64_t length,
                                          double stallSeconds, const std::function<bool()>& stop, Time deadline) {
  Clock& clock = Clock::shared();
  const std::shared_ptr<baseConnection> owner = connection();
  const auto queueMoves = [&owner] { return owner ? owner->downloadMoves.load() : 0; };
  // A stop of the connection's transfers (what `stop` looks at) wakes the
  // wait at once. Declared before the lock: it is dropped without it.
  WakeSignal::Watch stopWatch;
  if (owner) stopWatch = owner->transfersChanged.watch([this] { wakeReads(); });
  std::unique_lock lock(progressMu_);
  const auto target = waitTargets_.insert(length);
  if (!waitFile_) waitFile_ = file;
  struct Leave {
    cacheObj& entry;
    std::multiset<std::int64_t>::iterator target;
    ~Leave() {
      entry.waitTargets_.erase(target);
      if (entry.waitTargets_.empty()) entry.waitFile_.reset();
    }
  } leave{*this, target};

  std::uint64_t seenCount = progressCount_;
  std::int64_t seenLength = file->length().value_or(-1);
  bool seenQueued = queued_;
  std::uint64_t seenMoves = queueMoves();
  Time lastProgress = clock.now();
  Time noted = lastProgress;
  const auto stall = std::chrono::duration_cast<Time::duration>(Seconds(stallSeconds));
  for (;;) {
    if (seenLength >= length) return WaitEnd::ready;
    if (!downloading_) return WaitEnd::ended;
    if (stop && stop()) return WaitEnd::stopped;
    const Time at = clock.now();
    // The call's deadline moves with the progress noted below.
    const Time end = boundedByCallDeadline(deadline);
    if (at >= end) return WaitEnd::timedOut;
    if (lastProgress + stall <= at) return WaitEnd::stalled;
    const auto left = std::min(lastProgress + stall, end) - at;
    // Until a wake-up, a jump of the clock or the stall deadline; signs of
    // progress that wake nobody (notes short of the range, moves of the
    // queue) are looked at then, each counted from when it came.
    const std::uint64_t seenWakeUps = wakeUps_;
    clock.waitFor(progressCv_, lock, std::chrono::duration_cast<std::chrono::nanoseconds>(left),
                  [&] { return wakeUps_ != seenWakeUps; });
    const std::int64_t now = file->length().value_or(-1);
    const std::uint64_t moves = queueMoves();
    if (progressCount_ != seenCount) {
      seenCount = progressCount_;
      lastProgress = std::max(lastProgress, lastNote_);
    } else if (now != seenLength) {
      lastProgress = clock.now();  // changed by a writer that sends no notes: seen now
    }
    // A queued download makes no progress of its own: the queue's moves
    // count for it, and so does its start.
    if (seenQueued && !queued_) {
      lastProgress = clock.now();
    } else if (seenQueued && moves != seenMoves) {
      lastProgress = std::max(lastProgress, Time(Time::duration(static_cast<Time::rep>(moves))));
    }
    // Bytes toward the range, the download's start or the queue's moves
    // are progress of the call that waits.
    if (lastProgress > noted) {
      noted = lastProgress;
      noteCallProgress();
    }
    seenLength = now;
    seenQueued = queued_;
    seenMoves = moves;
  }
}

}  // namespace korimo

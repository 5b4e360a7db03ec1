/*
 * Keeps the state, path and transfer flags of one local copy and lets reads sleep until a running
 * download has brought their bytes. An entry starts as a download or as a local write, and
 * setState then drives the side effects of each change, including the file's move between folders.
 * The monitor guards the entry's own fields, while progressMu_ guards what waiting reads look at;
 * where both are held, the monitor is taken first. downloading_ mirrors the state under
 * progressMu_, so waitForLength can test for the download's end without the monitor. Progress
 * notes, state changes and restarts wake the waiters, which then judge their own range and stall
 * time.
 */
#include "engine/cacheObj.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/AppDelegateServices.h"
#include "engine/baseConnection.h"
#include "engine/DataFile.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"

namespace korimo {

namespace {

// The idle and downloading states answer false, so a half-fetched file is deleted along with its
// entry.
bool keepsLocalFile(cacheObjState state) {
  return state == cacheObjState::writeInProgress || state == cacheObjState::uploadInProgress ||
         state == cacheObjState::uploadError;
}

// A plain text comparison that resolves neither links nor "..". The closing slash makes the match
// end at a folder boundary: with folder /c/up the prefix is /c/up/, so /c/upper/x is outside. An
// empty folder contains nothing; without that test back() would be called on an empty string.
bool isInsideFolder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  return path.starts_with(prefix);
}

// Copies `from` to `to` (a new file, mode 0600) and syncs it; the caller
// renames it into place. Answers the errno of the first failure, or 0.
int copyFileSynced(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  // O_EXCL refuses an existing target with EEXIST instead of overwriting it.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved before close, which may change errno.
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
    // write may take fewer bytes than asked. If 4096 of 65536 are taken, the next round sends the
    // remaining 61440 from buf + 4096.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      done += w;
    }
    // The break inside the write loop leaves only that loop; this one ends the copy.
    if (failure) break;
  }
  if (!failure && ::fsync(out) != 0) failure = errno;
  // A close can report a late write error, but it never replaces an earlier failure.
  if (::close(out) != 0 && !failure) failure = errno;
  ::close(in);
  return failure;
}

}  // namespace

std::shared_ptr<cacheObj> cacheObj::make(const std::shared_ptr<baseConnection>& connection, bool forWrite) {
  // The constructor is private, which rules out make_shared here.
  return std::shared_ptr<cacheObj>(new cacheObj(connection, forWrite));
}

// _state and downloading_ are set from the same flag, so they agree before setState first runs.
// The connection is held weakly, so an entry does not keep its owner alive.
cacheObj::cacheObj(const std::shared_ptr<baseConnection>& connection, bool forWrite)
    : Monitor(lockRank::cacheEntry, "cacheObj"),
      connection_(connection),
      localUrl_(appendingPathComponent(forWrite ? appDelegate().uploadsFolderPath() : appDelegate().cacheFolderPath(),
                                       newUUIDString())),
      _state(forWrite ? cacheObjState::writeInProgress : cacheObjState::downloadInProgress),
      _lastAccess(Clock::shared().now()),
      downloading_(!forWrite) {}

cacheObj::~cacheObj() {
  // Nobody else holds the object any more; the lock is taken all the same,
  // as every other access to the fields does.
  std::string file;
  // Path and decision are taken in one hold; the unlink then runs after the monitor is released.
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
// Only stores the flag and wakes no waiting read.
void cacheObj::setStopTransfer(bool value) {
  synchronizedOn(*this, [&] { _stopTransfer = value; });
}
bool cacheObj::writeDelayed() {
  // The count is tested beside the flag: after two beginWrite calls and one endWrite it is still
  // 1, and the answer stays true.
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
    // An endWrite without a matching beginWrite leaves the count at zero; a negative count would
    // hide the next write.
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

// Runs in one hold of the monitor, which has to be re-entrant because setUploadRetryCnt and
// moveToUploadFolder take it again.
void cacheObj::setState(cacheObjState value) {
  synchronizedOn(*this, [&] {
    if (_state == value) return;
    _state = value;
    {
      std::lock_guard lock(progressMu_);
      // Changed under progressMu_ so that a read between its test and its sleep cannot miss the
      // wake-up that follows.
      downloading_ = value == cacheObjState::downloadInProgress;
    }
    progressCv_.notify_all();
    // A stop requested before this change is dropped here, so one meant for the new transfer must
    // be set afterwards.
    if (value == cacheObjState::downloadInProgress || value == cacheObjState::uploadInProgress) {
      _stopTransfer = false;
    }
    // A further attempt that stays in uploadInProgress returns early above, so its retry count
    // survives.
    if (value == cacheObjState::writeInProgress || value == cacheObjState::uploadInProgress) {
      _useLocalFileDate = true;
      setUploadRetryCnt(0);
      _uploadRefused = false;
    }
    // An entry created for writing already lies in the uploads folder and keeps its name.
    if (value == cacheObjState::writeInProgress && !isInsideFolder(localUrl_, appDelegate().uploadsFolderPath())) {
      moveToUploadFolder();
    }
    _lastAccess = Clock::shared().now();
  });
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

// Answers a copy of the path, which goes stale once a move renames the file.
std::string cacheObj::localUrl() {
  return synchronizedOn(*this, [&] { return localUrl_; });
}

void cacheObj::moveToUploadFolder() {
  // The monitor is held through the rename or the whole copy, so localUrl() gives the old path or
  // the new one, never one in between.
  synchronizedOn(*this, [&] {
    const std::string destination = appendingPathComponent(appDelegate().uploadsFolderPath(), newUUIDString());
    if (::rename(localUrl_.c_str(), destination.c_str()) == 0) {
      localUrl_ = destination;
      return;
    }
    int failure = errno;
    if (failure == EXDEV) {
      // Another file system: copy, sync, then put the copy in place, so that
      // the data exists in one of the two places at every moment.
      const std::string partial = destination + ".partial";
      // Replaces EXDEV with the result of the copy, so the log names the error that really ended
      // the move.
      failure = copyFileSynced(localUrl_, partial);
      // Both names are in the same folder, so this rename does not cross file systems, and the
      // final name never shows a partly copied file.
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

void cacheObj::noteDownloadProgress() {
  std::shared_ptr<DataFile> file;
  std::int64_t nearest = 0;
  {
    std::lock_guard lock(progressMu_);
    // Counted even when nobody waits; a read that arrives later takes the current count as its
    // starting point.
    ++progressCount_;
    if (waitTargets_.empty()) return;
    file = waitFile_;
    // The set is sorted, so its first element is the shortest length wanted. With targets 4096 and
    // 1048576, a file of 2048 bytes wakes nobody, while one of 65536 wakes both and the second
    // goes back to sleep.
    nearest = *waitTargets_.begin();
  }
  // Only a read whose range is there now is woken (the others would only
  // look and sleep again); the count tells every waiter that the download
  // moves when its own deadline comes.
  std::optional<std::int64_t> length = file ? file->length() : std::nullopt;
  // The length was taken without the lock, on a shared reference that outlives a waiter's leaving.
  // An unknown length wakes all waiters so that they look for themselves.
  if (!length || *length >= nearest) progressCv_.notify_all();
}

// Wakes nobody: a read already waiting picks up the flag at its next look.
void cacheObj::noteDownloadQueued() {
  std::lock_guard lock(progressMu_);
  queued_ = true;
}

void cacheObj::noteDownloadStarted() {
  {
    std::lock_guard lock(progressMu_);
    queued_ = false;
  }
  progressCv_.notify_all();
}

void cacheObj::restartCopy() {
  // Fetched before progressMu_ is taken, because localUrl() needs the monitor and setState takes
  // the two locks in the opposite order; nesting them here could deadlock.
  const std::string file = localUrl();
  {
    // The file is emptied and the generation changed in one hold, so that a
    // read that read across the change sees it.
    std::lock_guard lock(progressMu_);
    if (::truncate(file.c_str(), 0) != 0) {
      writeLog("cannot empty the cache file " + file + ": " + std::generic_category().message(errno));
    }
    ++copyGeneration_;
  }
  progressCv_.notify_all();
}

std::uint64_t cacheObj::copyGeneration() {
  std::lock_guard lock(progressMu_);
  return copyGeneration_;
}

// Needs a non-null file. Readiness is tested before the download's end, so a read whose bytes
// arrived with the last block gets ready, not ended.
cacheObj::WaitEnd cacheObj::waitForLength(const std::shared_ptr<DataFile>& file, std::int64_t length,
                                          double stallSeconds, const std::function<bool()>& stop) {
  // A waiting read also looks by itself now and then: a stop request and a
  // file grown by a writer that sends no notes wake nobody.
  constexpr auto lookAgain = std::chrono::milliseconds(100);
  Clock& clock = Clock::shared();
  const std::shared_ptr<baseConnection> owner = connection();
  // With the owner gone this stays 0, so no queue move is ever seen.
  const auto queueMoves = [&owner] { return owner ? owner->downloadMoves.load() : 0; };
  std::unique_lock lock(progressMu_);
  // Equal lengths get separate elements, and the iterator stays valid while other reads come and
  // go, so each read removes exactly its own.
  const auto target = waitTargets_.insert(length);
  if (!waitFile_) waitFile_ = file;
  // Declared after the lock and therefore destroyed before it, so the cleanup runs with
  // progressMu_ held on every return. The shared file is released only when the last waiter
  // leaves.
  struct Leave {
    cacheObj& entry;
    std::multiset<std::int64_t>::iterator target;
    ~Leave() {
      entry.waitTargets_.erase(target);
      if (entry.waitTargets_.empty()) entry.waitFile_.reset();
    }
  } leave{*this, target};

  std::uint64_t seenCount = progressCount_;
  // An unknown length counts as -1, so even a wait for 0 bytes is not ready until the length can
  // be read.
  std::int64_t seenLength = file->length().value_or(-1);
  bool seenQueued = queued_;
  std::uint64_t seenMoves = queueMoves();
  Time lastProgress = clock.now();
  for (;;) {
    if (seenLength >= length) return WaitEnd::ready;
    if (!downloading_) return WaitEnd::ended;
    // Called with progressMu_ held, so the callback must not call methods of this entry that take
    // that mutex.
    if (stop && stop()) return WaitEnd::stopped;
    // With stallSeconds 30 and the last progress 12 seconds ago, 18 are left; the sleep is still
    // cut to lookAgain, and passes without progress use up the rest.
    const double left = stallSeconds - secondsBetween(lastProgress, clock.now());
    if (left <= 0) return WaitEnd::stalled;
    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(left));
    progressCv_.wait_for(lock, std::min<std::chrono::nanoseconds>(clock.realDuration(span), lookAgain));
    const std::int64_t now = file->length().value_or(-1);
    const std::uint64_t moves = queueMoves();
    // A queued download makes no progress of its own: the queue's moves
    // count for it, and so does its start.
    const bool queueMoved = seenQueued && (!queued_ || moves != seenMoves);
    // Any change of length counts, also a drop to 0 by restartCopy, which gives the new copy a
    // full stall time. A wake-up without change leaves lastProgress alone.
    if (progressCount_ != seenCount || now != seenLength || queueMoved) {
      seenCount = progressCount_;
      lastProgress = clock.now();
    }
    seenLength = now;
    seenQueued = queued_;
    seenMoves = moves;
  }
}

}  // namespace korimo

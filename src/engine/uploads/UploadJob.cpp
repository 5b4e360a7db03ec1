// One upload of a written file: the job on the connection's upload queue,
// its completion, the retries of a failed attempt and the clean-up of the
// upload's bookkeeping once it is over.
//
// No lock is held across the remote upload, a remote removal, the retry pause
// or a wait. Lock order: docs/locking.md.
#include "engine/uploads/UploadJob.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <random>
#include <set>

#include "engine/AppDelegateServices.h"
#include "engine/ConnectionRegistry.h"
#include "engine/PathBadges.h"
#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "engine/crypt/CryptNames.h"
#include "engine/uploads/PendingUploadStore.h"
#include "engine/uploads/RetryPauses.h"
#include "foundation/NotLoggedIn.h"
#include "foundation/Constants.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "foundation/PooledQueue.h"
#include "platform/network/Reachability.h"
#include "platform/power/IdleInhibitor.h"
#include "platform/s3/S3Errors.h"

namespace korimo {

namespace {

// The longest single wait of an upload for its turn in the queue.
constexpr std::chrono::minutes turnWaitRound{1};

bool stopRequested(baseConnection& connection, cacheObj& entry) {
  return connection.stopUploads.load() || entry.stopTransfer();
}

// Whether `entry` is still the entry of the cache under any path.
bool isRegistered(baseConnection& connection, const std::shared_ptr<cacheObj>& entry) {
  for (const auto& [key, value] : connection.cachedFiles.entries) {
    if (value == entry) return true;
  }
  return false;
}

std::shared_ptr<SerialQueue> removeUploadQueue() {
  static const std::shared_ptr<SerialQueue> queue = SerialQueue::make("removeUpload queue");
  return queue;
}

// The localized detail format with its "%@" (or "%n$@") places filled in
// order; a place with no argument stays empty. A format with no place gets
// the arguments appended as "name (volume): reason".
std::string formatDetail(const std::string& format, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  bool filled = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '@') {
        out += next < args.size() ? args[next++] : "";
        filled = true;
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) ++j;
      if (j > i + 1 && j + 1 < format.size() && format[j] == '$' && format[j + 1] == '@') {
        // Digits past any argument's number name none (and never overflow).
        std::size_t index = 0;
        for (std::size_t d = i + 1; d < j && index <= args.size(); ++d) index = index * 10 + (format[d] - '0');
        if (index >= 1 && index <= args.size()) out += args[index - 1];
        filled = true;
        i = j + 1;
        continue;
      }
    }
    out += format[i];
  }
  if (!filled) {
    auto arg = [&](std::size_t n) { return n < args.size() ? args[n] : std::string(); };
    out += " " + arg(0) + " (" + arg(1) + "): " + arg(2);
  }
  return out;
}

// The public host the network probe asks about.
constexpr const char* probeHost = "1.1.1.1";

// Bumped by every login that brought usable keys.
std::atomic<std::uint64_t> loginsSoFar{0};

// Hands the attempt's outcome to the upload's end handler, if it still has one.
void finishAttempt(UploadEnd& end, std::optional<Error> error, bool completed) {
  std::function<void(std::optional<Error>, bool)> handler;
  {
    std::lock_guard hold(end.mu);
    handler = end.handler;
  }
  if (handler) handler(std::move(error), completed);
}

// Only the first few jobs of the queue transfer; the others wait their
// turn, woken when a job leaves the queue (or a stop comes). The turn may
// take as long as the uploads ahead do: each round of the wait has a
// deadline, after which it simply looks again.
void waitForTurn(baseConnection& connection, cacheObj& entry, const Operation* self) {
  const auto myTurn = [&] {
    const long index = connection.uploadQueue->indexOfOperation(self);
    return index < 0 || index < maxConcurrentTransfers || stopRequested(connection, entry);
  };
  while (!connection.transfersChanged.waitFor(turnWaitRound, myTurn)) {
  }
}

// A short random pause spreads the starts; a stop ends it at once.
void pauseBeforeStart(baseConnection& connection, cacheObj& entry) {
  thread_local std::mt19937 generator{std::random_device{}()};
  const double pause = 0.1 + std::uniform_int_distribution<int>(0, 199)(generator) * 0.001;
  (void)connection.transfersChanged.waitUntil(secondsFromNow(pause), [&] { return stopRequested(connection, entry); });
}

// Lists the upload of one object as on the wire while it lives, and wakes the
// uploads that wait for it when it goes.
struct OnTheWire {
  baseConnection& connection;
  std::multiset<std::string>::iterator mark;

  OnTheWire(baseConnection& on, const std::string& remotePath)
      : connection(on),
        mark(synchronizedOn(on.cachedFiles, [&] { return on.uploadsOnTheWire.insert(remotePath); })) {}
  OnTheWire(const OnTheWire&) = delete;
  OnTheWire& operator=(const OnTheWire&) = delete;
  ~OnTheWire() {
    synchronizedOn(connection.cachedFiles, [&] { connection.uploadsOnTheWire.erase(mark); });
    connection.transfersChanged.notify();
  }
};

// The progress of a transfer of the entry's file: it goes on while neither
// the connection nor the entry is told to stop.
TransferProgress goesOnUnlessStopped(const std::shared_ptr<baseConnection>& connection, const UploadEnd& end) {
  std::weak_ptr<baseConnection> weakConnection = connection;
  std::shared_ptr<cacheObj> held = end.entry;
  return [weakConnection, held](std::int64_t, std::int64_t) {
    auto c = weakConnection.lock();
    return c && !c->stopUploads.load() && !held->stopTransfer();
  };
}

// Sends the file, only over what it may replace (`base`). A version gone
// from the service meanwhile (removed elsewhere) leaves the name free: the
// file goes there as a new one.
Result<std::shared_ptr<fileAttributes>> sendFile(const std::shared_ptr<baseConnection>& connection,
                                                 const UploadEnd& end, const UploadBase& base) {
  const std::string local = end.entry->localUrl();
  const TransferProgress progress = goesOnUnlessStopped(connection, end);
  switch (base.kind) {
    case UploadBase::Kind::nothing:
      return connection->remoteUploadIfAbsent(local, end.remotePath, progress);
    case UploadBase::Kind::version: {
      auto sent = connection->remoteUploadOverVersion(local, end.remotePath, base.etag, progress);
      struct stat st {};
      if (!sent && sent.error().isPosix() && sent.error().code == ENOENT && ::stat(local.c_str(), &st) == 0) {
        return connection->remoteUploadIfAbsent(local, end.remotePath, progress);
      }
      return sent;
    }
    case UploadBase::Kind::any:
      break;
  }
  return connection->remoteUpload(local, end.remotePath, progress);
}

// How often the file is sent under another free name when another client
// took the one found free before the upload arrived.
constexpr int keptNameAttempts = 20;

// The first numbered variant of `path` ("name 1.ext", ...) that neither the
// volume (a cached or pending file, a listed item) nor an earlier try of
// this upload holds.
std::string freeNameBeside(baseConnection& connection, const std::string& path, const std::set<std::string>& taken) {
  for (int n = 1;; ++n) {
    const std::string candidate = numberedVariant(path, n);
    if (taken.count(candidate) == 0 && !connection.cachedFile(candidate) &&
        !connection.listedAttributes(candidate, true)) {
      return candidate;
    }
  }
}

// Another client wrote the object since the version this upload replaces
// (or stored one where none was): its write stays, and this file is stored
// under a free name beside it, never over an object (If-None-Match), so
// that both are kept; the user is told which name holds which. The copy
// here held this file's bytes: it goes from the name, so that the name
// reads the other client's version. Answers false when the file could not
// be stored under another name: the attempt then fails with `conflict`, and
// the next one meets the other client's write again.
bool keepBothVersions(const std::shared_ptr<baseConnection>& connection, UploadEnd& end, const Error& conflict) {
  writeLog("another client wrote " + end.path + " (" + conflict.localizedDescription() +
           "); the changes made here are kept under another name");
  std::set<std::string> taken;
  for (int attempt = 1; attempt <= keptNameAttempts; ++attempt) {
    const std::string free = freeNameBeside(*connection, end.path, taken);
    auto put = connection->remoteUploadIfAbsent(end.entry->localUrl(), free, goesOnUnlessStopped(connection, end));
    if (!put && put.error().isPosix() && put.error().code == EEXIST) {
      taken.insert(free);
      continue;
    }
    if (!put) {
      writeLog("storing the changes made here to " + end.path + " as " + free + " failed: " +
               put.error().localizedDescription());
      return false;
    }
    if (put.value()) connection->invalidateChangedItem(free, put.value());
    writeLog("the changes made here to " + end.path + " are stored as " + free);
    appDelegate().showNotification(
        "Kept both versions",
        end.path + " was changed elsewhere before the changes made here reached it. Both are kept: the other "
                   "version at " + end.path + ", the changes made here at " + free + ".");
    // The copy (this file's bytes) is no copy of what the name holds now:
    // it leaves the name before the upload ends, so that no read takes it
    // for the other client's version, unless a newer write claimed it (that
    // write then uploads, and meets the other version again).
    const bool dropped = synchronizedOn(connection->cachedFiles, [&] {
      return synchronizedOn(connection->stopTransferLock, [&] {
        auto found = connection->cachedFiles.entries.find(end.path);
        if (found == connection->cachedFiles.entries.end() || found->second != end.entry ||
            stopRequested(*connection, *end.entry)) {
          return false;
        }
        connection->cachedFiles.entries.erase(found);
        return true;
      });
    });
    finishAttempt(end, std::nullopt, true);
    if (dropped) {
      if (auto real = connection->realPathForLocalPath(end.path)) connection->notifyFinderOfChanges({real.value()});
    }
    connection->refreshListingInBackground(deletingLastPathComponent(end.path));
    return true;
  }
  return false;
}

// Whether the upload just sent still counts, and whether the object it made
// must go again.
struct AfterUpload {
  bool cancelled = false;
  bool removed = false;
};

// The data is on the remote side. Whether this upload still counts is
// decided with the cache and the stop flag held, so that a write claiming
// the file meanwhile is seen.
AfterUpload decideAfterUpload(baseConnection& connection, const UploadEnd& end) {
  AfterUpload after;
  synchronizedOn(connection.cachedFiles, [&] {
    synchronizedOn(connection.stopTransferLock, [&] {
      // Deleted while it uploaded: no entry holds the file any more and no
      // other entry took its name. Then the object just made must go again,
      // whether or not the removal stopped this upload first (one queued
      // before the removal and started after it was never asked to stop).
      after.removed = !connection.stopUploads.load() && !isRegistered(connection, end.entry) &&
                      connection.cachedFiles.entries.count(end.path) == 0;
      after.cancelled = stopRequested(connection, *end.entry) || after.removed;
    });
  });
  return after;
}

// Tells the cache about the object the upload stored: its attributes (from
// the upload's answer, or else from the local file) and its version.
void noteUploadedObject(baseConnection& connection, const UploadEnd& end,
                        std::shared_ptr<fileAttributes> attributes) {
  cacheObj& entry = *end.entry;
  if (!attributes) {
    struct stat st {};
    if (::stat(entry.localUrl().c_str(), &st) == 0) {
      FileAttributeDict d;
      d.type = FileType::regular;
      d.size = static_cast<std::uint64_t>(st.st_size);
      attributes = std::make_shared<fileAttributes>(d);
    }
  }
  if (attributes) connection.invalidateChangedItem(end.remotePath, attributes);
  // The version just stored is what a later listing is compared with when
  // the upload's answer named it (its ETag); otherwise the next remote
  // attributes seen become the baseline.
  std::optional<FileAttributeDict> stored;
  if (attributes) {
    FileAttributeDict given = attributes->attributes();
    if (given.etag) {
      // So is the version of the copy, which open files that read it
      // keep to (in the quoted form of the ETag reply header, which
      // downloads and ranged reads pin).
      entry.noteUploadedEtag("\"" + *given.etag + "\"");
      stored = std::move(given);
    }
  }
  entry.setOldAttributes(std::move(stored));
}

// Empties the end handler, so that no further retry of the upload is queued.
void dropEndHandler(UploadEnd& end);

// A move holds the file's name (it is being set up or runs): the attempt
// sends nothing, and the file goes back to waiting, which the pump keeps up
// while the move holds the name. False when a stop came meanwhile: that
// attempt ends as stopped.
bool waitsForMove(const std::shared_ptr<baseConnection>& connection, UploadEnd& end) {
  if (!connection->isInsideRunningMove(end.path)) return false;
  const bool waiting = synchronizedOn(connection->cachedFiles, [&] {
    return synchronizedOn(connection->stopTransferLock, [&] {
      if (stopRequested(*connection, *end.entry)) return false;
      auto found = connection->cachedFiles.entries.find(end.path);
      if (found == connection->cachedFiles.entries.end() || found->second != end.entry ||
          end.entry->state() != cacheObjState::uploadInProgress) {
        return false;
      }
      end.entry->setState(cacheObjState::writeInProgress);
      return true;
    });
  });
  if (!waiting) return false;
  writeLog("the upload of " + end.path + " waits: a move holds its name");
  dropEndHandler(end);
  pathBadges().delUploadPath(connection->mountPath(), end.path);
  connection->scheduleUpload(end.path);
  connection->transfersChanged.notify();
  postUploadsDidChange();
  return true;
}

void uploadFile(const std::shared_ptr<baseConnection>& connection, const std::shared_ptr<UploadEnd>& end,
                const Operation* self) {
  cacheObj& entry = *end->entry;
  waitForTurn(*connection, entry, self);
  if (stopRequested(*connection, entry)) return finishAttempt(*end, canceledByUserError(), false);
  pauseBeforeStart(*connection, entry);

  platform::IdleInhibitor keepAwake("KorimoClient upload");
  if (stopRequested(*connection, entry)) return finishAttempt(*end, canceledByUserError(), false);
  // Every attempt, a retry too, looks: a move may have begun since the
  // pump started the upload.
  if (waitsForMove(connection, *end)) return;
  if (stopRequested(*connection, entry)) return finishAttempt(*end, canceledByUserError(), false);

  writeLog("uploadFile " + end->remotePath);
  // A multipart upload it opens is listed with the pending record until it
  // is closed, so that one cut short by a crash is aborted at the next start.
  platform::ScopedMultipartUploadWatch listOpenUploads(pendingUploadWatch(entry.localUrl()));
  // From here until this attempt is settled (a removal undone included), a
  // new upload of the same object waits: this one may still land.
  const OnTheWire onTheWire(*connection, end->remotePath);
  const UploadBase base = [&] {
    std::lock_guard hold(end->mu);
    return end->base;
  }();
  auto answer = sendFile(connection, *end, base);
  if (!answer && base.kind != UploadBase::Kind::any && uploadMetAnotherVersion(answer.error()) &&
      !stopRequested(*connection, entry) && keepBothVersions(connection, *end, answer.error())) {
    return;
  }
  if (!answer) return finishAttempt(*end, answer.error(), false);
  // Multipart uploads an earlier attempt could not abort are closed now.
  abortInterruptedUploads(connection, entry.localUrl());

  const AfterUpload after = decideAfterUpload(*connection, *end);
  if (!after.cancelled) {
    noteUploadedObject(*connection, *end, answer.value());
    writeLog("upload complete " + end->remotePath);
    return finishAttempt(*end, std::nullopt, true);
  }
  if (!after.removed && answer.value()) {
    // A newer write claimed the file while this upload was on its way: the
    // object is this upload's now, and the newer write's upload replaces
    // that version, not the one this upload was based on.
    if (auto stored = answer.value()->attributes().etag) entry.noteUploadedEtag("\"" + *stored + "\"");
  }
  if (after.removed) {
    (void)connection->remoteRemoveItem(end->remotePath);
    connection->invalidateRemovedItem(end->remotePath);
    writeLog("cancelled after upload!!!");
  }
  finishAttempt(*end, canceledByUserError(), true);
}

// Empties the end handler, so that no further retry of the upload is queued.
void dropEndHandler(UploadEnd& end) {
  std::lock_guard hold(end.mu);
  end.handler = nullptr;
}

// What a failed attempt means for the next one.
struct UploadFailure {
  bool refused = false;     // the service refused it for good
  bool wantsLogin = false;  // no login held usable keys
  bool counts = true;       // it counts against the retry limit
  std::uint64_t loginsBefore = 0;
};

// Sorts out a failed attempt, and logs what follows from it.
UploadFailure classifyFailure(const UploadEnd& end, const Error& error) {
  UploadFailure failure;
  // A refusal for good (the service answered, so the network is there)
  // ends the retries at once: sending the file again cannot succeed.
  failure.refused = platform::isFinalS3Refusal(error);
  // Without a login the file waits for the next one, however long that
  // takes: the attempt was never sent.
  failure.wantsLogin = !failure.refused && isNotLoggedIn(error);
  failure.loginsBefore = loginsSoFar.load();
  if (failure.refused) {
    writeLog("the service refused the upload of " + end.path + " for good; it is not tried again");
  } else if (failure.wantsLogin) {
    writeLog("waiting for a login to the service...");
    failure.counts = false;
  } else if (!platform::isHostReachable(probeHost)) {
    writeLog("waiting while connection is available...");
    failure.counts = false;
  }
  return failure;
}

// What a stopped upload leaves: its file and record stay for the next start
// when the connection goes away before the data reached the remote side;
// otherwise its bookkeeping ends, or a newer write takes the file back into
// the write cycle.
void settleStopped(const std::shared_ptr<baseConnection>& connection, UploadEnd& end, bool completed);

// Waits 10 * n + 10 s outside the upload queue (a stop ends the wait early,
// and so does the login the attempt waits for), then queues the attempt
// again, or settles the upload as stopped.
void retryAfterPause(const std::shared_ptr<baseConnection>& connection, const std::shared_ptr<UploadEnd>& end,
                     const UploadFailure& failure, std::int64_t n) {
  const std::shared_ptr<cacheObj>& entry = end->entry;
  const Time until = Clock::shared().now() +
                     std::chrono::duration_cast<Time::duration>(Seconds(10.0 * static_cast<double>(n) + 10.0));
  // The status menu shows the file as waiting, not uploading, meanwhile.
  entry->setWaitingToRetry(true);
  connection->uploadsPausedForRetry.fetch_add(1);
  postUploadsDidChange();
  std::weak_ptr<baseConnection> weak = connection;
  auto wakeEarly = [weak, end, failure] {
    auto c = weak.lock();
    return !c || stopRequested(*c, *end->entry) ||
           (failure.wantsLogin && loginsSoFar.load() != failure.loginsBefore);
  };
  auto then = [weak, end, failure, n] {
    auto c = weak.lock();
    end->entry->setWaitingToRetry(false);
    if (!c) return;
    if (stopRequested(*c, *end->entry)) {
      settleStopped(c, *end, false);
    } else {
      if (failure.counts) end->entry->setUploadRetryCnt(n + 1);
      enqueueUpload(c, end);
    }
    // Counted as paused until it is back in the queue or settled, so that
    // the connection never looks idle in between.
    c->uploadsPausedForRetry.fetch_sub(1);
    c->transfersChanged.notify();
    postUploadsDidChange();
  };
  RetryPauses::shared().add(until, connection->transfersChanged, std::move(wakeEarly), std::move(then));
}

// An attempt that failed because the file's local data is gone: nothing is
// left to send, now or later. A bookkeeping fault, not the service's:
// retrying it would only hold a place for good.
bool localDataGone(const UploadEnd& end, const Error& error) {
  if (!error.isPosix() || error.code != ENOENT) return false;
  struct stat st {};
  return ::lstat(end.entry->localUrl().c_str(), &st) != 0 && errno == ENOENT;
}

// The upload is over without success: the file shows as failed, keeps its
// data and its record, and the user is told its name and the reason.
void markUploadFailed(baseConnection& connection, UploadEnd& end, PathBadges& server, const MountPathRef& mountPath,
                      const Error& error, bool refused) {
  server.delUploadPath(mountPath, end.path);
  dropEndHandler(end);
  const std::string volume = connection.volumeName();
  server.addErrorPath(mountPath, end.path);
  synchronizedOn(connection.cachedFiles, [&] {
    end.entry->setState(cacheObjState::uploadError);
    end.entry->setUploadRefused(refused);
  });
  const std::string title = Localizer::localizedStringForKey("upload-failed-notif");
  const std::string detail = formatDetail(Localizer::localizedStringForKey("upload-failed-notif-detail"),
                                          {lastPathComponent(end.path), volume, errorReason(error)});
  appDelegate().showNotification(title, detail);
  postUploadsDidChange();
}

// Ends the upload's bookkeeping, unless a newer write claimed the file while
// it uploaded: then the file goes back into the write cycle.
void clearOrRescheduleUpload(const std::shared_ptr<baseConnection>& connection, const UploadEnd& end) {
  const std::shared_ptr<cacheObj>& entry = end.entry;
  bool reschedule = false;
  synchronizedOn(connection->cachedFiles, [&] {
    auto found = connection->cachedFiles.entries.find(end.path);
    const bool registered = found != connection->cachedFiles.entries.end() && found->second == entry;
    if (registered && entry->stopTransfer() && !connection->stopUploads.load()) {
      // A newer write claimed the file: it goes back into the write
      // cycle with its record, and uploads again once quiet.
      entry->setState(cacheObjState::writeInProgress);
      reschedule = true;
    } else {
      connection->removeUpload(entry, end.path);
    }
  });
  if (reschedule) connection->scheduleUpload(end.path);
}

void settleStopped(const std::shared_ptr<baseConnection>& connection, UploadEnd& end, bool completed) {
  pathBadges().delUploadPath(connection ? connection->mountPath() : std::nullopt, end.path);
  if (connection) {
    if (connection->stopUploads.load() && !completed) {
      // The connection goes away before the data reached the remote side:
      // the file and its record stay for the next start.
    } else {
      clearOrRescheduleUpload(connection, end);
    }
  }
  dropEndHandler(end);
  postUploadsDidChange();
}

}  // namespace

void enqueueUpload(const std::shared_ptr<baseConnection>& connection, const std::shared_ptr<UploadEnd>& end) {
  auto cell = std::make_shared<std::weak_ptr<Operation>>();
  std::weak_ptr<baseConnection> weakConnection = connection;
  auto operation = baseOperation::make([weakConnection, end, cell] {
    auto c = weakConnection.lock();
    auto self = cell->lock();
    if (!c) return;
    (void)withAutoreleasePool([&]() -> Status {
      uploadFile(c, end, self.get());
      return {};
    });
  });
  *cell = operation;
  connection->uploadQueue->addOperation(operation);
}

void uploadEnded(const std::shared_ptr<UploadEnd>& end, std::optional<Error> error, bool completed) {
  auto connection = end->connection.lock();
  const std::shared_ptr<cacheObj>& entry = end->entry;
  auto& server = pathBadges();
  const MountPathRef mountPath = connection ? connection->mountPath() : std::nullopt;

  const bool stopped = !connection || stopRequested(*connection, *entry);
  if (error && !stopped) {
    writeLog("upload failed with error " + error->localizedDescription());
    if (localDataGone(*end, *error)) {
      writeLog("the local data of the pending upload " + end->path + " is gone (" + entry->localUrl() +
               "); its upload ends");
      return settleStopped(connection, *end, false);
    }
    const UploadFailure failure = classifyFailure(*end, *error);
    const std::int64_t n = entry->uploadRetryCnt();
    if (!failure.refused && n < uploadRetryLimit) return retryAfterPause(connection, end, failure, n);
    return markUploadFailed(*connection, *end, server, mountPath, *error, failure.refused);
  }
  if (stopped) writeLog("upload cancelled (" + end->path + ")");
  settleStopped(connection, *end, completed);
}

void wakeUploadsWaitingForLogin() {
  loginsSoFar.fetch_add(1);
  for (bool known : {true, false}) {
    for (const auto& connection : copyConnectionList(known)) {
      if (connection) connection->transfersChanged.notify();
    }
  }
}

bool uploadMetAnotherVersion(const Error& error) {
  return error.isPosix() && (error.code == EEXIST || error.code == ESTALE);
}

UploadBase uploadBaseOf(cacheObj& entry, bool onlyHere, const std::string& remotePath, const std::string& path) {
  if (remotePath != path) return {};
  if (onlyHere) return UploadBase{UploadBase::Kind::nothing, {}};
  const std::string etag = entry.copyVersion().etag;
  if (etag.empty()) return {};
  return UploadBase{UploadBase::Kind::version, etag};
}

void baseConnection::removeUpload(const std::shared_ptr<cacheObj>& entry, const std::string& path) {
  struct stat st {};
  const bool keep = ::stat(entry->localUrl().c_str(), &st) == 0;
  const MountPathRef mount = mountPath();
  bool hadError = false;
  bool dropDueTime = false;
  synchronizedOn(cachedFiles, [&] {
    // finishUploadEntry: acts on this entry only; a newer entry under the
    // same path keeps its place and its due time.
    hadError = entry->state() == cacheObjState::uploadError;
    entry->setState(cacheObjState::none);
    auto found = cachedFiles.entries.find(path);
    const bool registered = found != cachedFiles.entries.end() && found->second == entry;
    if (!keep && registered) cachedFiles.entries.erase(found);
    entry->removeUpload(shared_from_this());
    uploadsCarriedByMoves.erase(entry->localUrl());
    dropDueTime = registered || found == cachedFiles.entries.end();
    // The copy stays for reads, in the cache folder: the uploads folder
    // holds what is pending. A write that claims it later (under this
    // lock) brings it back into the uploads folder. A copy that cannot move
    // goes instead (its file once nothing holds the entry any more).
    if (keep && registered && !entry->moveToCacheFolder()) cachedFiles.entries.erase(found);
  });
  if (hadError) pathBadges().delErrorPath(mount, path);
  entry->setProgress(nullptr);
  bool hadDueTime = false;
  if (dropDueTime) {
    hadDueTime = synchronizedOn(waitingUploads, [&] { return waitingUploads.entries.erase(path) != 0; });
  }
  if (hadDueTime) pathBadges().delWaitPath(mount, path);

  std::weak_ptr<baseConnection> weak = weak_from_this();
  removeUploadQueue()->asyncAfter(std::chrono::milliseconds(100), [weak] {
    auto self = weak.lock();
    if (!self) return;
    const std::size_t uploads = self->uploadQueue->operationCount() + self->uploadsPausedForRetry.load();
    const std::size_t waiting = self->waitingUploads.count();
    // A failed upload keeps its connection known: the status menu counts
    // it and offers its retry until it is sent or cancelled.
    const bool failed = synchronizedOn(self->cachedFiles, [&] {
      for (const auto& [key, cached] : self->cachedFiles.entries) {
        if (cached && cached->state() == cacheObjState::uploadError) return true;
      }
      return false;
    });
    debugLog("uploads : " + std::to_string(uploads) + ", waiting : " + std::to_string(waiting));
    if (uploads == 0 && waiting == 0 && !failed) {
      removeFromKnownList(self.get());
      postUploadsDidChange();
    }
  });
}

}  // namespace korimo

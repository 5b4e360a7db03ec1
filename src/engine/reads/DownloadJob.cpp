// Downloads into the file cache: the entry a read uses, the download job on
// downloadQueue and the bookkeeping when it ends. The entry's data file is
// made empty before the job is queued, and the job reports each step of its
// progress to the entry, which wakes the reads waiting for those bytes.
//
// At most maxConcurrentTransfers downloads run at once; more wait in the
// queue for their turn, and so do the reads of their files. A download is
// tied to one version of its object (the entry's version pin): it goes on
// after a cut from the bytes it has, and starts over on the new version,
// its file emptied, when the object changes meanwhile.
//
// Locks: startDownload takes the cachedFiles lock for its two visits (never
// across its attribute lookups, which may wait for a listing);
// finishDownloadEntry runs under it (taken by its caller); the job itself
// and its remote call run without any lock. Lock order: docs/locking.md.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/baseConnection.h"
#include "engine/cache/CopyCheck.h"
#include "engine/cache/DataFile.h"
#include "engine/PathBadges.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Constants.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"

namespace korimo {

namespace {

// Times a download starts over on a newer version of its object (another
// client replacing it again and again) before it fails.
constexpr int maxVersionRestarts = 5;

bool isStaleVersion(const Error& error) { return error.isPosix() && error.code == ESTALE; }

// Stamps the time of a start, move or end of a download (downloadMoves).
void noteDownloadMove(std::atomic<std::uint64_t>& moves) {
  moves.store(static_cast<std::uint64_t>(Clock::shared().now().time_since_epoch().count()));
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::int64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

std::shared_ptr<cacheObj> baseConnection::startDownload(const std::string& p, const std::string& r,
                                                        std::function<void()>* heldStart) {
  // The entry already there, when a read can use it: a running download,
  // local changes, or an idle copy whose file is still there (a stale one,
  // whose file was deleted, is replaced by a new download).
  auto usable = [&]() -> std::shared_ptr<cacheObj> {
    std::shared_ptr<cacheObj> existing = cachedFiles.get(p);
    if (!existing) return nullptr;
    if (existing->state() != cacheObjState::none) return existing;
    return fileExists(existing->localUrl()) ? existing : nullptr;
  };
  if (auto existing = synchronizedOn(cachedFiles, usable)) return existing;

  // The size the object should have (unknown when the lookup fails). The
  // lookup may wait for a listing, so it runs outside the cachedFiles lock.
  Result<FileAttributeDict> attributes = attributesOfItem(p, nullptr);
  // The listed version of the object, which the copy about to be fetched
  // is: a later listing that shows another one drops the copy
  // (checkCacheFileChange). Without it the first listing after the
  // download, however late, was taken for the copy's own version, and a
  // change another client made meanwhile was never read.
  std::shared_ptr<fileAttributes> listed = listedAttributes(r, false);

  return synchronizedOn(cachedFiles, [&]() -> std::shared_ptr<cacheObj> {
    // Another read may have started the download meanwhile.
    if (auto existing = usable()) return existing;
    // The download waits for one of the running ones to end.
    if (downloadQueue->operationCount() >= static_cast<std::size_t>(maxConcurrentTransfers)) {
      writeLog("Too many downloads in queue.");
    }
    auto self = shared_from_this();
    std::shared_ptr<cacheObj> entry = cacheObj::make(self, false);
    // The data file exists from the start, so that waiting reads can hold
    // it open; the download writes into this very file.
    if (DataFile::createEmpty(entry->localUrl(), false) != 0) {
      writeLog("cannot create the cache file of " + p);
      return nullptr;
    }
    if (attributes && attributes->size) entry->setRealFileSize(static_cast<std::int64_t>(*attributes->size));
    // Files opened before a version of the item was last found gone stay
    // held to that.
    entry->version().takeEarlierDrop(versionDrops.get(p));
    if (listed) {
      entry->setOldAttributes(listed->attributes());
      // The copy is of the listed version (whose size the volume shows):
      // its requests and the reads beside it are tied to it from the start.
      if (auto etag = listed->attributes().etag) entry->version().pin(VersionPin::quoted(*etag));
    }
    entry->setUnencryptedPath(p);
    entry->setEncryptedPath(recordRealPath(p, r));
    cachedFiles.entries[p] = entry;
    pathBadges().addDownloadPath(mountPath(), p);
    std::weak_ptr<baseConnection> weak = self;
    entry->noteDownloadQueued();
    auto queue = [weak, p, entry] {
      auto connection = weak.lock();
      if (!connection) return;
      connection->enqueueDownload(p, entry, [weak, p, entry](const std::optional<Error>& error) {
        if (auto owner = weak.lock()) owner->downloadFinished(error, p, entry);
      });
    };
    if (heldStart) {
      *heldStart = std::move(queue);
    } else {
      queue();
    }
    return entry;
  });
}

void baseConnection::enqueueDownload(const std::string& path, const std::shared_ptr<cacheObj>& entry,
                                     std::function<void(const std::optional<Error>&)> completion) {
  // The job holds the connection weakly: a queued download never keeps a
  // removed connection alive, and one whose connection went away ends at
  // once (its entry goes with the connection's cache).
  std::weak_ptr<baseConnection> weak = weak_from_this();
  downloadQueue->addOperation([weak, path, entry, completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) return;
    self->downloadFile(path, entry, completion);
  });
}

Status baseConnection::downloadIntoEntry(const std::string& r, const std::shared_ptr<cacheObj>& entry,
                                         const TransferProgress& goOn) {
  VersionPin& version = entry->version();
  for (int restarts = 0;; ++restarts) {
    // A read beside the download that finds the object changed drops the
    // version: the attempt ends at its next progress.
    const std::uint64_t drops = version.drops();
    const std::uint64_t generation = entry->copyGeneration();
    // Each step also tells the copy which version its bytes are of: the one
    // this attempt pinned (its first reply's), while none was dropped.
    TransferProgress progress = [&goOn, &version, &entry, drops, generation](std::int64_t done, std::int64_t total) {
      entry->noteCopyEtag(generation, version.etagSince(drops));
      return goOn(done, total) && version.drops() == drops;
    };
    // A version pinned already (the listed one) is told before the first
    // byte: the bytes may reach the file, and a read, before the first step
    // of progress, and a read that bound no version could later take bytes
    // of another one.
    entry->noteCopyEtag(generation, version.etagSince(drops));
    Status status = remoteDownload(r, entry->localUrl(), progress, &version);
    const bool changed = (!status && isStaleVersion(status.error())) || version.drops() != drops;
    if (!changed) {
      // A copy no digest could check is read, but never built on.
      if (status) entry->setCopyLengthOnly(version.lengthOnlyCopy());
      return status;
    }
    if (restarts >= maxVersionRestarts) {
      return inputOutputError("Downloading " + r + " failed: the object kept changing while it was downloaded");
    }
    writeLog("download of " + r + " starts over: the object changed while it was downloaded");
    noteVersionDrop(entry);
    // Nothing of the former version stays: the copy and its size are the
    // new version's, and the kernel forgets the size and pages it kept of
    // the old one (open files that read it answer EIO from now on, new
    // ones read the new version).
    entry->setRealFileSize(std::nullopt);
    entry->restartCopy();
    learnCurrentVersion(r, entry);
    renewKernelItem(entry->unencryptedPath(), r, version.droppedEtag());
  }
}

void baseConnection::noteVersionDrop(const std::shared_ptr<cacheObj>& entry) {
  const std::optional<std::string> path = entry->unencryptedPath();
  const std::uint64_t dropped = entry->version().lastDrop();
  if (!path || dropped == 0) return;
  synchronizedOn(versionDrops, [&] {
    auto& drops = versionDrops.entries;
    drops[*path] = std::max(drops[*path], dropped);
    if (drops.size() <= kKeptVersionDrops) return;
    auto oldest = std::min_element(drops.begin(), drops.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    drops.erase(oldest);
  });
}

void baseConnection::learnCurrentVersion(const std::string& r, const std::shared_ptr<cacheObj>& entry) {
  // The listing named the version that is gone: a fresh one names the
  // current version, which the next attempt is tied to, and its size,
  // which the copy and the volume's attributes take.
  const std::string folder = deletingLastPathComponent(r);
  if (std::shared_ptr<folderContent> held = cachedFolderContent(folder)) {
    // Its entry names the version that is gone: a look at the name waits
    // for the fresh listing instead of answering from the held one (whose
    // old date and size would let the kernel keep the old version's pages).
    held->removeEntry(lastPathComponent(r));
    held->expire();
  }
  if (auto loaded = loadFolderContentWithTimeout(folder); !loaded) {
    writeLog("the listing of " + r + " could not be read again: " + loaded.error().localizedDescription());
    return;
  }
  std::shared_ptr<fileAttributes> listed = listedAttributes(r, false);
  if (!listed) return;
  const FileAttributeDict attributes = listed->attributes();
  if (attributes.size) entry->setRealFileSize(static_cast<std::int64_t>(*attributes.size));
  entry->setOldAttributes(attributes);
}

void baseConnection::downloadFile(const std::string& path, const std::shared_ptr<cacheObj>& entry,
                                  const std::function<void(const std::optional<Error>&)>& completion) {
  entry->noteDownloadStarted();
  noteDownloadMove(downloadMoves);
  auto fail = [&](const Error& error) {
    writeLog("downloadFile failed with error: " + error.localizedDescription());
    if (error.isPosix() && error.code == EACCES) entry->markDownloadRefused();
    // What a download that failed by itself brought is served to no read,
    // not even one that holds the file open already (it may disagree with
    // the object); one told to stop leaves its bytes to its reads.
    if (!stopDownloads.load() && !entry->stopTransfer()) entry->restartCopy();
    ::unlink(entry->localUrl().c_str());
    noteDownloadMove(downloadMoves);
    completion(error);
  };
  // Stopped while it waited for its turn (its file was removed, say): it
  // ends before it sends a request or writes a byte.
  if (stopDownloads.load() || entry->stopTransfer()) return fail(canceledByUserError());
  Result<std::string> real = realPathForLocalPath(path, false);
  if (!real) return fail(real.error());
  const std::string r = real.value();
  writeLog("downloadFile " + r);
  // Wakes the reads waiting for this download (and those whose download
  // waits behind it); goes on while neither the connection nor this file
  // was told to stop.
  TransferProgress progress = [this, entry](std::int64_t, std::int64_t) {
    entry->noteDownloadProgress();
    noteDownloadMove(downloadMoves);
    if (stopDownloads.load()) return false;
    return !entry->stopTransfer();
  };
  Status status = downloadIntoEntry(r, entry, progress);
  if (!status) {
    // A copy whose bytes are not the version's: the open files that read
    // some of it answer EIO from now on (also where the kernel would serve
    // them the pages it kept), and the kernel forgets those pages, so that
    // the next read of the file fetches it anew.
    const bool spoiled = isCopyDisagreement(status.error());
    if (spoiled) entry->markSpoiled();
    fail(status.error());
    if (spoiled) dropKernelPages(r);
    return;
  }
  // A transfer told to stop may end without an error of its own; what it
  // left behind is no complete copy.
  if (stopDownloads.load() || entry->stopTransfer()) return fail(canceledByUserError());
  noteDownloadMove(downloadMoves);
  completion(std::nullopt);
  writeLog("complete downloadFile " + r);
}

void baseConnection::downloadFinished(const std::optional<Error>& error, const std::string& path,
                                      const std::shared_ptr<cacheObj>& entry) {
  pathBadges().delDownloadPath(mountPath(), path);
  const bool exists = fileExists(entry->localUrl());
  synchronizedOn(cachedFiles, [&] { finishDownloadEntry(entry, error, exists, path); });
}

void baseConnection::finishDownloadEntry(const std::shared_ptr<cacheObj>& entry, const std::optional<Error>& error,
                                         bool exists, const std::string& path) {
  const bool complete = !error && exists;
  if (complete) {
    // The copy is the object now: its size is what later reads expect
    // (the listed size may have been stale or unknown).
    if (auto size = fileSize(entry->localUrl())) entry->setRealFileSize(*size);
  }
  entry->setState(cacheObjState::none);
  if (complete) return;
  // Only this very entry leaves: a newer one filed under the path stays.
  auto found = cachedFiles.entries.find(path);
  if (found != cachedFiles.entries.end() && found->second == entry) cachedFiles.entries.erase(found);
}

}  // namespace korimo

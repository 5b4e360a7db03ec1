// Removing a file that is still open. The object goes from the remote side
// and the name from the volume at once, as for any removal; the open
// handles go on with what was here of the file, kept under the name the
// filesystem layer gave the removed file, until the last of them is closed
// (RemovedFileContent).
//
// What is kept is what is here at the moment of the removal: the copy with
// local changes or the complete cached copy (the whole file), the bytes a
// running download has brought that a read could have been answered (those
// short of the part held until the copy's check, engine/cache/CopyCheck.h),
// or nothing. No download is started or waited for, so the removal takes
// no longer than the removal itself and a service that cannot give the
// object's bytes does not fail it; the handles read what was kept and get
// EIO past it. A running download is stopped and its entry leaves the cache
// before the removal (which would wait for it); the bytes it brought stay
// with the handles, and a change through them waits until it has ended.
// When the removal fails after that, the file is there as before and the
// next read downloads it anew.
//
// Nothing of the kept content is uploaded, and its local copy loses its
// name in the cache or uploads folder at once, so that neither a pending
// upload nor the next start after a crash brings it back.
//
// Locks: removedOpenFiles alone, for each lookup or change; cachedFiles,
// with stopTransferLock and the entry inside it, to take a running
// download out of the cache. The attribute lookup, the removal, the wait
// for a stopped download and the file calls hold no lock.
#include <unistd.h>

#include <cerrno>

#include "engine/AppDelegateServices.h"
#include "engine/baseConnection.h"
#include "engine/cache/CopyCheck.h"
#include "engine/cache/DataFile.h"
#include "engine/cache/RemovedFileContent.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Constants.h"
#include "foundation/Deadline.h"
#include "foundation/Log.h"
#include "foundation/Unicode.h"

namespace korimo {

namespace {

// What is here of a file as it is removed.
struct Here {
  std::shared_ptr<DataFile> file;  // the data file, held open
  std::string name;                // its name in the cache or uploads folder ("" for none)
  bool whole = false;              // the whole file: a copy with local changes or a complete one
  // The running download the data file is of, the generation of its copy
  // and the length the file had then.
  std::shared_ptr<cacheObj> download;
  std::uint64_t generation = 0;
  std::int64_t length = 0;
};

// The copy of `entry` when it is the whole file (local changes, or idle and
// complete), held open; none otherwise.
std::optional<Here> wholeCopy(const std::shared_ptr<cacheObj>& entry) {
  const cacheObjState state = entry->state();
  if (!holdsLocalChanges(state) && state != cacheObjState::none) return std::nullopt;
  const std::string name = entry->localUrl();
  auto opened = DataFile::open(name);
  if (!opened) return std::nullopt;
  return Here{opened.value(), name, true, nullptr, 0, 0};
}

// The bytes the running download of `entry` has brought, held open, and
// the download stopped with its entry out of the cache (`p`'s entry no
// more). A download that ended meanwhile left either the complete copy or
// nothing to take.
Here takeRunningDownload(baseConnection& c, const std::string& p, const std::shared_ptr<cacheObj>& entry) {
  Here here;
  here.name = entry->localUrl();
  if (auto opened = DataFile::open(here.name)) {
    // The generation first: a copy that starts over after it is told by
    // the change of generation, whatever length is read.
    here.generation = entry->copyGeneration();
    here.length = opened.value()->length().value_or(0);
    here.file = opened.value();
    here.download = entry;
  }
  const bool stopped = synchronizedOn(c.cachedFiles, [&] {
    auto found = c.cachedFiles.entries.find(p);
    if (found == c.cachedFiles.entries.end() || found->second != entry) return false;
    if (entry->state() != cacheObjState::downloadInProgress) return false;
    synchronizedOn(c.stopTransferLock, [&] { entry->setStopTransfer(true); });
    c.cachedFiles.entries.erase(found);
    return true;
  });
  if (stopped) return here;
  if (c.cachedFile(p) == entry) {
    if (std::optional<Here> complete = wholeCopy(entry)) return *complete;
  }
  return here;  // failed: its copy started over, which the generation tells
}

// How many of the download's bytes stay valid once its file has lost its
// name (no emptying of the copy reaches the file after that): none when the
// copy started over meanwhile or is of another size than the file showed,
// else what a read could have been answered of them.
std::int64_t validOfDownload(const Here& here, std::optional<std::int64_t> shownSize) {
  cacheObj& download = *here.download;
  if (download.copyGeneration() != here.generation) return 0;
  std::optional<std::int64_t> objectSize = download.realFileSize();
  if (!objectSize) objectSize = shownSize;
  if (!objectSize || (shownSize && *objectSize != *shownSize)) return 0;
  return answerableBeforeCheck(here.length, objectSize, download.version().etag());
}

// Waits until the stopped download of `entry` writes its file no more: it
// has ended, or waits in the queue still (it ends there without a write).
std::function<bool()> downloadEnd(baseConnection& c, const std::shared_ptr<cacheObj>& entry) {
  std::weak_ptr<baseConnection> weak = c.weak_from_this();
  return [weak, entry] {
    std::shared_ptr<baseConnection> owner = weak.lock();
    if (!owner) return entry->state() != cacheObjState::downloadInProgress;
    return owner->transfersChanged.waitUntil(Deadline::in(transferWaitTimeout).time(), [&] {
      return entry->state() != cacheObjState::downloadInProgress || entry->downloadQueued();
    });
  };
}

}  // namespace

std::shared_ptr<RemovedFileContent> baseConnection::removedOpenFile(const std::string& keptPath) {
  return removedOpenFiles.get(keptPath);
}

bool baseConnection::dropRemovedOpenFile(const std::string& keptPath) {
  return synchronizedOn(removedOpenFiles, [&] { return removedOpenFiles.entries.erase(keptPath) > 0; });
}

Status baseConnection::removeOpenItem(const OptionalPath& path, const OptionalPath& keptPath) {
  if (!path || path->empty() || !keptPath || keptPath->empty()) return posixError(ENOENT);
  const std::string p = unicode::decomposed(*path).value_or(*path);
  const std::string kept = unicode::decomposed(*keptPath).value_or(*keptPath);

  // Removed before and removed again under its kept name: only the name
  // the content is kept under changes.
  const bool renamed = synchronizedOn(removedOpenFiles, [&] {
    auto found = removedOpenFiles.entries.find(p);
    if (found == removedOpenFiles.entries.end()) return false;
    std::shared_ptr<RemovedFileContent> content = found->second;
    removedOpenFiles.entries.erase(found);
    removedOpenFiles.entries[kept] = std::move(content);
    return true;
  });
  if (renamed) return {};
  if (isBeingEncryptedOrDecrypted(p)) return posixError(EROFS);

  // What is here now. The size and date the file shows are taken before
  // anything changes: a lookup that fails fails the removal.
  std::shared_ptr<cacheObj> entry = cachedFile(p);
  std::optional<Here> here = entry ? wholeCopy(entry) : std::nullopt;
  std::optional<FileAttributeDict> shown;
  if (!here) {
    Result<FileAttributeDict> attributes = attributesOfItem(p, nullptr);
    if (!attributes) return attributes.error();
    shown = attributes.value();
    // Nothing of a download's bytes is taken until its data file is held
    // open (an empty one stands for a file of which nothing is here).
    Result<std::shared_ptr<DataFile>> empty = DataFile::createUnnamed(appDelegate().cacheFolderPath());
    if (!empty) {
      writeLog("removal of open file " + p + " refused: no file for its content (" +
               empty.error().localizedDescription() + ")");
      return empty.error();
    }
    here = Here{empty.value(), "", false, nullptr, 0, 0};
    if (entry && entry->state() == cacheObjState::downloadInProgress) {
      Here taken = takeRunningDownload(*this, p, entry);
      if (taken.file) here = std::move(taken);
    }
  }

  Status removed = removeItem(p);
  if (!removed) return removed;
  if (!here->name.empty()) ::unlink(here->name.c_str());

  RemovedFileContent::Kept content;
  content.file = here->file;
  if (here->whole) {
    content.size = content.valid = here->file->length().value_or(0);
  } else {
    const std::optional<std::int64_t> shownSize =
        shown && shown->size ? std::optional<std::int64_t>(static_cast<std::int64_t>(*shown->size)) : std::nullopt;
    content.size = shownSize.value_or(0);
    content.shownDate = shown ? shown->modificationDate : std::nullopt;
    if (here->download) {
      content.valid = validOfDownload(*here, shownSize);
      content.spoiled = here->download->spoiledMark();
      content.settle = downloadEnd(*this, here->download);
    }
  }
  writeLog("open file " + p + " removed: " + std::to_string(content.valid) + " of its " +
           std::to_string(content.size) + " bytes stay with its handles");
  removedOpenFiles.set(kept, std::make_shared<RemovedFileContent>(std::move(content)));
  return {};
}

}  // namespace korimo

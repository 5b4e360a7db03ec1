// Opening a file of the volume. An open is a check that the item exists;
// with O_CREAT it also takes the path into the write cache and schedules its
// upload, with O_TRUNC it empties the file. Every other flag is ignored.
// The per-open value (when the layer gives one) gets a FileHandle, which
// holds the data file open between the requests of this open file.
//
// Locks: only the busy check runs under the cachedFiles lock; the lookups,
// the write claim, the listing update, the scheduling and the truncation
// take their own locks.
#include <fcntl.h>

#include <cerrno>

#include "engine/baseConnection.h"
#include "engine/cache/RemovedFileContent.h"
#include "engine/cache/cacheObj.h"
#include "engine/cache/FileHandle.h"
#include "foundation/PathHelpers.h"
#include "foundation/Unicode.h"

namespace korimo {

namespace {

// A create open does not wait for a transfer of the same file and does not
// take over a file whose upload failed for good.
bool refusesCreateOpen(cacheObjState state) {
  return state == cacheObjState::downloadInProgress || state == cacheObjState::uploadInProgress ||
         state == cacheObjState::uploadError;
}

}  // namespace

Status baseConnection::openFile(const OptionalPath& path, int mode, UserData* userData) {
  if (!path || path->empty()) return posixError(ENOENT);
  const std::string p = unicode::decomposed(*path).value_or(*path);

  if (std::shared_ptr<RemovedFileContent> kept = removedOpenFile(p)) {
    // The kept content of a file removed while open, opened once more.
    if ((mode & O_TRUNC) != 0) {
      if (Status emptied = kept->truncate(0); !emptied) return emptied;
    }
    FileHandle::attach(userData);
    return {};
  }

  if ((mode & O_CREAT) == 0) {
    Result<FileAttributeDict> item = attributesOfItem(p, nullptr);
    if (!item) return item.error();
  } else {
    const std::string parent = deletingLastPathComponent(p);
    Result<FileAttributeDict> folder = attributesOfItem(parent, nullptr);
    if (!folder) return folder.error();
    // Run for its side effects (a stale idle copy is dropped); a new item
    // answers ENOENT here, which is what a create open expects.
    (void)attributesOfItem(p, nullptr);
    Result<std::string> real = realPathForLocalPath(p, true);
    if (!real) return real.error();

    Status busy = synchronizedOnThrowing(cachedFiles, [&]() -> Status {
      std::shared_ptr<cacheObj> entry = cachedFiles.get(p);
      if (entry && refusesCreateOpen(entry->state())) return posixError(EPERM);
      return {};
    });
    if (!busy) return busy;
    // The claim brings an existing object's content in before the path
    // counts as written, so an open alone never empties a file.
    // An open that truncates keeps nothing of the content: it needs no
    // checked base (the truncation below empties it).
    Result<std::shared_ptr<cacheObj>> claimed = claimForWrite(p, (mode & O_TRUNC) == 0);
    if (!claimed) return claimed.error();

    if (auto listed = listedAttributes(deletingLastPathComponent(real.value()), false)) {
      listed->setModificationDate(Clock::shared().now());
    }
    scheduleUpload(p);
  }

  if ((mode & O_TRUNC) != 0) {
    // A failed truncation fails the open: the caller asked for an empty file
    // and must not go on writing into the old content.
    FileAttributeDict empty;
    empty.size = 0;
    Status truncated = setAttributes(empty, p, userData);
    if (!truncated) return truncated;
  }
  FileHandle::attach(userData);
  holdToCurrentCopy(p, userData);
  return {};
}

void baseConnection::attachOpenFile(const OptionalPath& path, UserData* userData) {
  FileHandle::attach(userData);
  if (path && !path->empty()) holdToCurrentCopy(unicode::decomposed(*path).value_or(*path), userData);
}

void baseConnection::holdToCurrentCopy(const std::string& p, const UserData* userData) {
  FileHandle* handle = FileHandle::of(userData);
  std::shared_ptr<cacheObj> entry = cachedFile(p);
  if (!handle || !entry) return;
  const cacheObjState state = entry->state();
  if (state != cacheObjState::none && state != cacheObjState::downloadInProgress) return;
  const cacheObj::CopyVersion copy = entry->copyVersion();
  // A copy whose version was found gone already starts over: the open
  // file reads the version its first read finds.
  if (!copy.etag.empty() && entry->version().etag() != copy.etag) return;
  (void)handle->admits({entry, copy.generation, copy.etag}, true);
}

}  // namespace korimo

// fsync and fdatasync of a file of the volume. What a program asks to be
// durable here is the file's pending change: its upload file and its record
// in the uploads folder, the only copy of the change until its upload is
// done. Both are flushed before the answer, and the record notes the flush,
// so that a start after a power loss knows these bytes were on the disk
// (engine/uploads/DurableUploads.h). A file without a pending change has
// nothing kept only here: its content is the remote object's.
//
// No lock is held across a flush.
#include <cerrno>

#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "engine/uploads/DurableUploads.h"
#include "foundation/Log.h"
#include "foundation/Unicode.h"

namespace korimo {

namespace {

bool holdsPendingChange(cacheObjState state) {
  return state == cacheObjState::writeInProgress || state == cacheObjState::uploadInProgress ||
         state == cacheObjState::uploadError;
}

}  // namespace

Status baseConnection::synchronizeFile(const OptionalPath& path, const UserData* /*userData*/) {
  if (!path) return inputOutputError("No path");
  const std::string p = unicode::decomposed(*path).value_or(*path);
  // A removed file still open is never uploaded: nothing of it is kept.
  if (removedOpenFile(p)) return {};
  std::shared_ptr<cacheObj> entry = cachedFile(p);
  if (!entry || !holdsPendingChange(entry->state())) return {};
  // A change whose record is missing (a full disk at its first write) gets
  // one now, or the flush is no promise.
  if (!entry->uploadRecorded()) {
    if (Status recorded = entry->storeUpload(shared_from_this(), p); !recorded) return recorded.error();
  }
  const std::string file = entry->localUrl();
  Status flushed = flushUploadData(file);
  if (flushed) return {};
  // The upload ended meanwhile and its file left the uploads folder: the
  // change is on the remote side now.
  if (flushed.error().isPosix() && flushed.error().code == ENOENT && !holdsPendingChange(entry->state())) return {};
  return inputOutputError("The pending change of " + p + " could not be flushed to the disk: " +
                          errorReason(flushed.error()));
}

}  // namespace korimo

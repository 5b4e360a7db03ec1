// Changing a file's attributes: the modification date of a cached copy, and
// its length (a truncation). Modes are not stored: a change of mode succeeds
// and changes nothing, except, on a volume shared with other users, one that
// would take from them a right they keep, which answers EPERM before anything
// changes. Every other attribute is offered to the remote side, which keeps
// none of them.
//
// A truncation of a file without a local copy first brings the content in
// (the write claim), then truncates: "truncate to N" keeps the first N bytes
// of the object, and emptying a file empties it. A failed truncation fails
// the request.
//
// Locks: cachedFiles for the lookup and, inside the claim, the state
// change; stopTransferLock alone to stop a transfer. The waits, the file
// calls and the remote call run with no lock held.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/cache/TransferStop.h"
#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "engine/crypt/CCrypto.h"
#include "engine/mounts/MountOptions.h"
#include "engine/cache/RemovedFileContent.h"
#include "foundation/Deadline.h"
#include "foundation/Log.h"
#include "foundation/OwnFile.h"
#include "foundation/Constants.h"
#include "foundation/Unicode.h"
#include "platform/mounts/ItemModes.h"

namespace korimo {

namespace {

// EPERM for a mode that takes from the group or other users a right the
// item `p` shows them, on a volume they may enter ("AllowOthers"): the volume
// keeps no mode (see ItemModes.h), and `chmod 600` must not pass there for
// making a file private. Elsewhere only the owner enters the volume, so no
// mode makes an item less private than it is: success, nothing changed
// (rsync, `cp -p` and editors set their temporary files to 0600).
Status refusesOtherMode(baseConnection& connection, const std::string& p, std::uint32_t mode) {
  if (!volumesSharedWithOthers()) return {};
  auto item = connection.attributesOfItem(p, nullptr);
  if (!item) return item.error();
  auto kind = platform::ShownItemKind::file;
  if (item->type == FileType::directory) kind = platform::ShownItemKind::folder;
  if (item->type == FileType::symbolicLink) kind = platform::ShownItemKind::symbolicLink;
  const mode_t shown = platform::shownPermissions(kind, item->posixPermissions);
  if (!platform::takesRightFromOthers(shown, static_cast<mode_t>(mode))) return {};
  return posixError(EPERM);
}

// A file removed while open: its kept content alone changes.
Status setKeptFileAttributes(RemovedFileContent& kept, const FileAttributeDict& attributes) {
  if (attributes.size) {
    if (*attributes.size > static_cast<std::uint64_t>(INT64_MAX)) return posixError(EFBIG);
    if (Status truncated = kept.truncate(static_cast<std::int64_t>(*attributes.size)); !truncated) return truncated;
  }
  if (attributes.modificationDate) return kept.setModificationDate(*attributes.modificationDate);
  return {};
}

// Stamps the local copy with `date`; from then on the file shows the dates
// of its local copy.
void setLocalModificationDate(cacheObj& entry, Time date) {
  const auto since = date.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(secs.count());
  times[1].tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  if (::utimensat(AT_FDCWD, entry.localUrl().c_str(), times, 0) == 0) entry.setUseLocalFileDate(true);
}

// The file's length now: its local copy's, else the listed one; -1 when
// unknown. A folder answers EISDIR.
Result<std::int64_t> currentLength(baseConnection& connection, const std::string& p) {
  std::shared_ptr<cacheObj> current = connection.cachedFile(p);
  std::int64_t known = -1;  // the current length, -1 when unknown
  if (current) {
    if (auto local = localFileSize(current->localUrl())) known = static_cast<std::int64_t>(*local);
  } else {
    auto item = connection.attributesOfItem(p, nullptr);
    if (!item) return item.error();
    if (item->type == FileType::directory) return posixError(EISDIR);
    if (item->size) known = static_cast<std::int64_t>(*item->size);
  }
  return known;
}

// Claims the file for writing and cuts (or extends) its local copy to `n`
// bytes; a cut that lands re-arms the upload.
Status cutClaimedFile(baseConnection& connection, const std::string& p, std::uint64_t n) {
  // A cut to nothing keeps no byte of the copy: it needs no checked base.
  auto claimed = connection.claimForWrite(p, n != 0);
  if (!claimed) return claimed.error();
  std::shared_ptr<cacheObj> file = claimed.value();
  Status cut;
  if (file->holdsCipherText()) {
    // Cipher text grows by encrypted zeros, never by plain ones.
    std::shared_ptr<CCrypto> crypto = connection.encryptorForPath(p);
    cut = crypto ? file->resizeEncrypted(static_cast<std::int64_t>(n), crypto) : Status(posixError(EIO));
    if (!crypto) writeLog("encryptor not found when truncating " + p);
  } else if (::truncate(file->localUrl().c_str(), static_cast<off_t>(n)) != 0) {
    cut = posixError(errno);
  } else {
    file->dropPlaintextBuffers();
  }
  // A failed truncation holds the upload as a failed write does; one
  // that lands releases it (see cacheObj::writeDelayed).
  file->setWriteDelayed(!cut);
  // Emptied, the copy holds nothing unchecked any more.
  if (cut && n == 0) file->setCopyLengthOnly(false);
  if (cut) connection.scheduleUpload(p);
  file->endWrite();
  return cut;
}

// Gives the file `p` the length `n`; `entry` is its cached entry, if any,
// as the request found it.
Status truncateFile(baseConnection& connection, const std::string& p, std::uint64_t n,
                    const std::shared_ptr<cacheObj>& entry) {
  if (n > static_cast<std::uint64_t>(INT64_MAX)) return posixError(EFBIG);
  if (entry) {
    // Stop a running transfer of the file and wait for it to end. The
    // next upload of the file may start as soon as one ends: it is
    // stopped in turn, and only a transfer still running at the deadline
    // fails the truncation (one starting after this loop is stopped by
    // claimForWrite below).
    if (!stopTransferAndWait(connection, entry, TransferKinds::uploadsAndDownloads,
                             Deadline::in(transferWaitTimeout).time())) {
      return inputOutputError("A transfer of the file did not stop");
    }
  }

  // Nothing to do when the file already has that length.
  auto known = currentLength(connection, p);
  if (!known) return known.error();
  if (known.value() != static_cast<std::int64_t>(n)) return cutClaimedFile(connection, p, n);
  return {};
}

}  // namespace

Status baseConnection::setAttributes(const std::optional<FileAttributeDict>& attributes, const OptionalPath& path,
                                     const UserData* /*userData*/) {
  if (!attributes || !path) return inputOutputError("No path or no attributes");
  const std::string p = unicode::decomposed(*path).value_or(*path);
  if (attributes->posixPermissions) {
    if (Status kept = refusesOtherMode(*this, p, *attributes->posixPermissions); !kept) return kept;
  }
  if (std::shared_ptr<RemovedFileContent> kept = removedOpenFile(p)) return setKeptFileAttributes(*kept, *attributes);
  std::shared_ptr<cacheObj> entry = cachedFile(p);

  if (attributes->modificationDate && entry && entry->state() != cacheObjState::downloadInProgress) {
    setLocalModificationDate(*entry, *attributes->modificationDate);
  }
  if (attributes->size) {
    if (Status truncated = truncateFile(*this, p, *attributes->size, entry); !truncated) return truncated;
  }

  // Every other attribute is offered to the remote side. A file made here
  // and not stored yet has no stored name (nor a remote item): its local
  // copy is all there is. Any other item without one is an error (nothing
  // was changed: a change above needs the local copy).
  auto real = realPathForLocalPath(p, false);
  if (!real) return cachedFile(p) ? Status() : Status(real.error());
  auto changed = remoteSetAttributes(attributes, real.value());
  if (!changed) return changed.error();
  if (changed.value()) invalidateChangedItem(real.value(), changed.value());
  return {};
}

}  // namespace korimo

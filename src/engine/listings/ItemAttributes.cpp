// The attributes of one item: the fixed marker entries first, then the local
// copy of a file being written (or one that is never uploaded), otherwise
// the parent folder's listing. Also the small answers built on them: the
// default modification date, the thumbnail switch and the lookups other
// operations use.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "engine/cache/IgnoredPaths.h"
#include "engine/baseConnection.h"
#include "engine/cache/RemovedFileContent.h"
#include "engine/cache/cacheObj.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/PathHelpers.h"
#include "foundation/UserDefaults.h"
#include "foundation/Unicode.h"

namespace korimo {

namespace {

Time timeOf(const struct statx_timestamp& ts) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

// Size, modification date and (where the file system keeps one) creation
// date of a local file; none when it cannot be read.
std::optional<FileAttributeDict> localFileAttributes(const std::string& file) {
  struct statx st {};
  if (::statx(AT_FDCWD, file.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return std::nullopt;
  FileAttributeDict d;
  if (st.stx_mask & STATX_SIZE) d.size = st.stx_size;
  if (st.stx_mask & STATX_MTIME) d.modificationDate = timeOf(st.stx_mtime);
  if (st.stx_mask & STATX_BTIME) d.creationDate = timeOf(st.stx_btime);
  return d;
}

// The attributes of the platform's marker entries; none for any other path.
std::optional<FileAttributeDict> markerEntryAttributes(baseConnection& connection, const std::string& p) {
  auto emptyFile = [&] {
    FileAttributeDict d;
    d.type = FileType::regular;
    d.size = 0;
    d.modificationDate = connection.defaultModificationDate();
    return d;
  };
  if (p == "/.fseventsd") {
    FileAttributeDict d;
    d.type = FileType::directory;
    d.modificationDate = connection.defaultModificationDate();
    return d;
  }
  if ((p == "/.ql_disablethumbnails" || p == "/.ql_disablecache") && connection.disableThumbnails()) {
    return emptyFile();
  }
  if (p == "/.fseventsd/no_log" || p == "/.Trashes") return emptyFile();
  return std::nullopt;
}

// The answer of a local copy, which has no date only when the file system
// keeps none.
FileAttributeDict localCopyAttributes(baseConnection& connection, const FileAttributeDict& local) {
  FileAttributeDict answer;
  answer.type = FileType::regular;
  answer.size = local.size;
  answer.modificationDate = local.modificationDate;
  answer.creationDate = local.creationDate;
  if (!answer.modificationDate) answer.modificationDate = connection.defaultModificationDate();
  return answer;
}

// Takes an idle cached copy of `p` (or one still downloading) out of the
// cache; an entry holding local changes stays.
void dropIdleCopy(baseConnection& connection, const std::string& p) {
  synchronizedOn(connection.cachedFiles, [&] {
    auto it = connection.cachedFiles.entries.find(p);
    if (it == connection.cachedFiles.entries.end() || !it->second) return;
    auto state = it->second->state();
    if (state == cacheObjState::none || state == cacheObjState::downloadInProgress) {
      connection.updateCachedFileEntry(p, true);
    }
  });
}

// The service keeps no date for a folder: the one made up when it is
// first shown stays with its entry (and through new listings of its
// parent), so that it moves only with a change in the folder.
Time keptFolderDate(baseConnection& connection, fileAttributes& listed) {
  const Time made = connection.defaultModificationDate();
  return synchronizedOn(listed, [&] {
    std::optional<Time> kept = listed.attributes().modificationDate;
    if (!kept) listed.setModificationDate(made);
    return kept.value_or(made);
  });
}

// Checks the folder `p` (remote path `r`) for the encrypted-folder marker
// on the DetectEncrypt queue.
void queueEncryptedFolderCheck(baseConnection& connection, const std::string& p, const std::string& r) {
  std::weak_ptr<baseConnection> weak = connection.weak_from_this();
  connection.DetectEncrypt->addOperation([weak, p, r] {
    if (auto self = weak.lock()) self->detectEncryptedFolder(p, r);
  });
}

// The attributes the parent folder's listing gives for `p`, with the dates
// of its local copy `local` (of the cached entry `entry`) where the file was
// written here.
Result<FileAttributeDict> listedItemAttributes(baseConnection& connection, const std::string& p,
                                               const std::shared_ptr<cacheObj>& entry,
                                               const std::optional<FileAttributeDict>& local) {
  // Inside an unlocked encrypted folder the stored form of another item is
  // no item of its own: found, it would be written over with plain bytes.
  if (connection.namesStoredFormOfOtherItem(p)) return posixError(ENOENT);
  auto real = connection.realPathForLocalPath(p);
  if (!real) return real.error();
  const std::string& r = real.value();

  // The file manager probes ".localized" in every folder: answer from the
  // cache only, never load a listing for it.
  if (lastPathComponent(p) == ".localized" && !connection.cachedFolderContent(deletingLastPathComponent(r))) {
    return posixError(ENOENT);
  }

  Error error;
  std::shared_ptr<fileAttributes> listed = connection.listedAttributes(r, true, &error);
  if (!listed) {
    // Gone remotely: an idle cached copy goes with it. A failed lookup (a
    // listing time-out, say) proves nothing, and an entry holding local
    // changes is never dropped here.
    const bool notListed = !error.isSet() || (error.isPosix() && error.code == ENOENT);
    if (notListed) dropIdleCopy(connection, p);
    return error.isSet() ? error : posixError(ENOENT);
  }
  FileAttributeDict answer = listed->attributes();
  if (!dynamic_cast<abstractFileAttributes*>(listed.get())) connection.checkCacheFileChange(p, answer);

  if (!answer.modificationDate && answer.type == FileType::directory) {
    answer.modificationDate = keptFolderDate(connection, *listed);
  }
  if (!answer.modificationDate) answer.modificationDate = connection.defaultModificationDate();
  // A file written here keeps showing the dates of its local copy.
  if (entry && local && local->modificationDate && entry->useLocalFileDate()) {
    answer.modificationDate = local->modificationDate;
    answer.creationDate = local->creationDate;
  }
  // Folders are checked for the encrypted-folder marker in the
  // background, only where encryption is enabled (no connection class
  // of this program enables it).
  if (connection.encryptionEnabled() && answer.type == FileType::directory) queueEncryptedFolderCheck(connection, p, r);
  return answer;
}

}  // namespace

Result<FileAttributeDict> baseConnection::attributesOfItem(const OptionalPath& path,
                                                           const UserData* /*userData*/) {
  if (!path || path->empty()) return posixError(ENOENT);
  const std::string p = unicode::decomposed(*path).value_or(*path);

  // The platform's marker entries; none of them is ever looked up remotely.
  if (std::optional<FileAttributeDict> marker = markerEntryAttributes(*this, p)) return *marker;
  // A file removed while open answers from its kept content.
  if (std::shared_ptr<RemovedFileContent> kept = removedOpenFile(p)) return kept->attributes();

  // A local copy answers for a file with local changes and for a name that
  // is never uploaded. Only the lookup runs under the cachedFiles lock.
  std::shared_ptr<cacheObj> entry = cachedFile(p);
  std::optional<FileAttributeDict> local;
  if (entry) local = localFileAttributes(entry->localUrl());

  FileAttributeDict answer;
  if (local && (holdsLocalChanges(entry->state()) || isIgnoredPath(p, noAppleDouble()))) {
    answer = localCopyAttributes(*this, *local);
  } else {
    Result<FileAttributeDict> listed = listedItemAttributes(*this, p, entry, local);
    if (!listed) return listed.error();
    answer = listed.value();
  }

  if (isBeingEncryptedOrDecrypted(p)) answer.posixPermissions = 0444;
  return answer;
}

Time baseConnection::defaultModificationDate() {
  using namespace std::chrono;
  const Time now = Clock::shared().now();
  const Time last = lastWriteOperation();
  // The start of the current 30-second slot.
  const long long secs = floor<seconds>(now.time_since_epoch()).count();
  long long slotStart = secs - (secs % 30);
  if (secs % 30 < 0) slotStart -= 30;
  const Time slot{duration_cast<Time::duration>(seconds(slotStart))};
  return slot <= last ? last : slot;
}

Result<std::shared_ptr<fileAttributes>> baseConnection::requireItemAttributes(const std::string& path) {
  return requireItemAttributes(path, AttributesKind{});
}

Result<std::shared_ptr<fileAttributes>> baseConnection::requireItemAttributes(const std::string& path,
                                                                              const AttributesKind& kind) {
  Error error;
  std::shared_ptr<fileAttributes> entry = listedAttributes(path, false, &error, kind);
  if (error.isSet()) return error;
  if (!entry) return posixError(ENOENT);
  return entry;
}

void baseConnection::setRootAttributes(const std::shared_ptr<fileAttributes>& attributes) {
  invalidateChangedItem("/", attributes);
}

bool baseConnection::disableThumbnails() {
  int cached = _disableThumbnails.load();
  if (cached != 2) return cached == 1;
  bool value = standardUserDefaults().boolForKey(rawValue(MountPreferencesKeys::DisableThumnails));
  _disableThumbnails.store(value ? 1 : 0);
  return value;
}

bool baseConnection::canEncryptPath(const std::string& /*path*/) const { return true; }

}  // namespace korimo

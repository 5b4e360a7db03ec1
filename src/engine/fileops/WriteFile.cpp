// Writing into a file of the volume: the data goes into the file's local
// copy in the uploads folder and the file's upload is re-armed; nothing is
// sent to the remote side here.
//
// The write claim brings the path's entry into writeInProgress. A running
// upload of the file is told to stop and waited for; a running download is
// waited for; an object that exists remotely without a cached copy is first
// downloaded into the new local file, so that writing a part of it never
// loses the rest.
//
// Locks: cachedFiles for the lookups, the claim and the state changes, with
// stopTransferLock taken inside it to set a stop flag (lock order:
// docs/locking.md). The waits, the download and the file I/O run with no
// lock held.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <span>

#include "engine/baseConnection.h"
#include "engine/crypt/CCrypto.h"
#include "engine/cache/DataFile.h"
#include "engine/cache/RemovedFileContent.h"
#include "engine/cache/cacheObj.h"
#include "engine/cache/FileHandle.h"
#include "foundation/Constants.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "foundation/Unicode.h"

namespace korimo {

namespace {

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isLackOfRoom(const Error& error) { return error.isPosix() && (error.code == ENOSPC || error.code == EDQUOT); }

// Whether the claim that began at `t0` has waited as long as a transfer of
// the same file may take.
bool waitedPastTransferLimit(Time t0) { return secondsBetween(t0, Clock::shared().now()) >= transferWaitTimeout; }

// What a pass of the claim found at the path, and what it does next.
enum class ClaimStep { ready, waitUpload, waitDownload, lookup, uncheckedBase, failed };

struct ClaimPass {
  ClaimStep step = ClaimStep::failed;
  std::shared_ptr<cacheObj> entry;  // none for lookup
};

// Looks at the cached entry of `p` under the cachedFiles lock: an idle copy
// (or one already being written, or whose upload failed) is claimed on the
// spot; a running upload is told to stop; a missing entry, or one whose
// file went, sends the claim to the remote lookup.
ClaimPass claimCachedEntry(baseConnection& connection, const std::string& p, bool needsBase) {
  ClaimPass pass;
  pass.step = synchronizedOn(connection.cachedFiles, [&] {
    auto found = connection.cachedFiles.entries.find(p);
    if (found == connection.cachedFiles.entries.end() || !found->second) return ClaimStep::lookup;
    pass.entry = found->second;
    const std::shared_ptr<cacheObj>& entry = pass.entry;
    switch (entry->state()) {
      case cacheObjState::uploadInProgress:
        synchronizedOn(connection.stopTransferLock, [&] { entry->setStopTransfer(true); });
        return ClaimStep::waitUpload;
      case cacheObjState::downloadInProgress:
        return ClaimStep::waitDownload;
      case cacheObjState::none:
        // A cached copy whose file went is no copy: fetch the object again
        // rather than write into an empty file.
        if (!fileExists(entry->localUrl())) {
          connection.cachedFiles.entries.erase(found);
          pass.entry = nullptr;
          return ClaimStep::lookup;
        }
        [[fallthrough]];
      case cacheObjState::writeInProgress:
      case cacheObjState::uploadError:
        // A copy no digest checked is never built on: its bytes may be
        // other than the object's, and the change would store them.
        if (needsBase && entry->copyLengthOnly()) return ClaimStep::uncheckedBase;
        entry->setState(cacheObjState::writeInProgress);
        // From now on the local file is the content: the size a download
        // saw would make reads after the upload expect bytes that a
        // truncation or an overwrite took away.
        entry->setRealFileSize(std::nullopt);
        // Held until the caller's change is on disk: an upload started
        // in between would send the old bytes and then drop the due time
        // of the new ones.
        entry->beginWrite();
        return ClaimStep::ready;
    }
    return ClaimStep::failed;
  });
  return pass;
}

// The last checks on a claimed entry before it is handed out: its data file
// lies in the uploads folder, exists and has a saved record. A failure ends
// the write hold the claim took.
Result<std::shared_ptr<cacheObj>> finishClaim(baseConnection& connection, const std::string& p,
                                              const std::shared_ptr<cacheObj>& entry) {
  // The data file must lie in the uploads folder, which outlives the
  // cache folder; a copy that could not be moved there is not written.
  if (!entry->isInUploadsFolder()) entry->moveToUploadFolder();
  if (!entry->isInUploadsFolder()) {
    writeLog("write refused, the file could not be moved into the uploads folder: " + p);
    entry->endWrite();
    return inputOutputError("The file could not be moved into the uploads folder");
  }
  if (!fileExists(entry->localUrl()) && DataFile::createEmpty(entry->localUrl(), false) != 0) {
    entry->endWrite();
    return posixError(EPERM);
  }
  // Nothing is changed before the file has a saved record: the next
  // start deletes a pending file without one as a leftover. On a full
  // disk the change answers ENOSPC instead.
  if (!entry->uploadRecorded()) {
    if (Status recorded = entry->storeUpload(connection.shared_from_this(), p); !recorded) {
      entry->endWrite();
      return recorded.error();
    }
  }
  return entry;
}

// The remote object behind a path that has no cached entry.
struct RemoteObject {
  std::string real;  // its remote path
  bool exists = false;
  FileAttributeDict attributes;  // as listed, when it exists
};

// Looks the object up in its folder's listing. A folder answers EISDIR; a
// lookup that cannot tell whether the object exists answers its error.
Result<RemoteObject> lookUpRemoteObject(baseConnection& connection, const std::string& p) {
  auto real = connection.realPathForLocalPath(p, true, false);
  if (!real) return real.error();
  RemoteObject object;
  object.real = real.value();
  Error lookupError;
  std::shared_ptr<fileAttributes> listed = connection.listedAttributes(object.real, true, &lookupError);
  if (listed) {
    object.attributes = listed->attributes();
    if (object.attributes.type == FileType::directory) return posixError(EISDIR);
  } else if (lookupError.isSet() && !(lookupError.isPosix() && lookupError.code == ENOENT)) {
    // Existence unknown (a listing that timed out, say): writing now
    // could replace an object with a partial file.
    return lookupError;
  }
  object.exists = listed != nullptr;
  return object;
}

// Makes a new entry with an empty data file and files it under `p`, in
// downloadInProgress when the object exists. None when another claim filed
// an entry there first.
Result<std::shared_ptr<cacheObj>> fileNewEntry(baseConnection& connection, const std::string& p, bool exists) {
  std::shared_ptr<cacheObj> made = cacheObj::make(connection.shared_from_this(), true);
  if (int e = DataFile::createEmpty(made->localUrl(), true)) return posixError(e);
  made->setUnencryptedPath(p);
  const bool registered = synchronizedOn(connection.cachedFiles, [&] {
    if (connection.cachedFiles.entries.count(p) && connection.cachedFiles.entries[p]) return false;  // another claim won
    if (exists) made->setState(cacheObjState::downloadInProgress);
    connection.cachedFiles.entries[p] = made;
    return true;
  });
  if (!registered) {
    made->setState(cacheObjState::none);  // its empty file goes with it
    return std::shared_ptr<cacheObj>();
  }
  return made;
}

// Brings the object's content into the new entry `made` and leaves the entry
// idle, to be claimed on the next pass; a failed download takes the entry
// out of the cache and fails the claim.
Status fetchIntoNewEntry(baseConnection& connection, const std::string& p, const RemoteObject& object,
                         const std::shared_ptr<cacheObj>& made, Time t0) {
  // Bring the object's content in before anything is written into it.
  // The download runs within the call's stall watch: every byte that comes
  // moves it on, so a large file that keeps coming is waited for however
  // long it takes, while a service that stopped answering fails the write
  // (EIO) within the stall limit, as every other call does (its helpers
  // each watch their own requests the same way).
  std::weak_ptr<baseConnection> weak = connection.weak_from_this();
  Status fetched = connection.downloadIntoEntry(object.real, made, [weak, made](std::int64_t, std::int64_t) {
    made->noteDownloadProgress();
    auto self = weak.lock();
    return self && !self->stopDownloads.load() && !made->stopTransfer();
  });
  const FileAttributeDict& remote = object.attributes;
  const bool kept = synchronizedOn(connection.cachedFiles, [&] {
    auto found = connection.cachedFiles.entries.find(p);
    const bool mine = found != connection.cachedFiles.entries.end() && found->second == made;
    if (fetched && mine) {
      // The copy was checked whole against its version, which may be newer
      // than the listed one (the download started over on it): its own
      // size and attributes are the object's.
      if (!made->oldAttributes()) made->setOldAttributes(remote);
      struct stat st {};
      made->setRealFileSize(::stat(made->localUrl().c_str(), &st) == 0
                                ? std::optional<std::int64_t>(static_cast<std::int64_t>(st.st_size))
                                : std::nullopt);
      made->setState(cacheObjState::none);
      return true;
    }
    if (mine) connection.cachedFiles.entries.erase(found);
    made->setState(cacheObjState::none);
    return false;
  });
  if (!fetched) {
    writeLog("write refused, the content of " + p + " could not be fetched: " +
             fetched.error().localizedDescription());
    // No room for the copy: said as such, which a program understands.
    if (isLackOfRoom(fetched.error())) return fetched.error();
    // The service does not let the user have the content: said as such.
    if (fetched.error().isPosix() && fetched.error().code == EACCES) {
      return makeError(posixErrorDomain, EACCES,
                       "The content to write into was refused: " + errorReason(fetched.error()));
    }
    return inputOutputError("The content to write into could not be fetched: " + errorReason(fetched.error()));
  }
  if (!kept && waitedPastTransferLimit(t0)) {
    return inputOutputError("The content to write into did not arrive in time");
  }
  return {};
}

// The pass of a path without a cached entry: files a new entry for it, with
// the object's content when the object exists, for the next pass to claim.
// An error ends the claim.
Status makeEntryForPath(baseConnection& connection, const std::string& p, Time t0) {
  auto object = lookUpRemoteObject(connection, p);
  if (!object) return object.error();
  auto filed = fileNewEntry(connection, p, object->exists);
  if (!filed) return filed.error();
  std::shared_ptr<cacheObj> made = filed.value();
  if (!made) return {};  // another claim's entry is claimed on the next pass
  made->setEncryptedPath(connection.recordRealPath(p, object->real));
  if (!object->exists) {
    if (auto parent = connection.listedAttributes(deletingLastPathComponent(object->real))) {
      parent->setModificationDate(Clock::shared().now());
    }
    return {};  // claims the new entry on the next pass
  }
  return fetchIntoNewEntry(connection, p, *object, made, t0);
}

// Waits, at most until the claim's time limit, for the transfer that keeps
// `entry` from being claimed. An error ends the claim.
Status waitForTransfer(baseConnection& connection, const std::string& p, const std::shared_ptr<cacheObj>& entry,
                       ClaimStep step, Time t0) {
  if (waitedPastTransferLimit(t0)) {
    // A download that did not end in time failed the write at input/output
    // (a time-out is a socket's error, not a file's).
    if (step == ClaimStep::waitDownload) return inputOutputError("The content to write into did not arrive in time");
    return posixError(EPERM);
  }
  // Until the transfer ends (its state changes), the entry leaves the
  // path or uploads stop; then the claim is tried again.
  const cacheObjState seen =
      step == ClaimStep::waitUpload ? cacheObjState::uploadInProgress : cacheObjState::downloadInProgress;
  const Time deadline = t0 + std::chrono::duration_cast<Time::duration>(Seconds(transferWaitTimeout));
  (void)connection.transfersChanged.waitUntil(deadline, [&] {
    return connection.stopUploads.load() || entry->state() != seen || connection.cachedFile(p) != entry;
  });
  return {};
}

}  // namespace

// Each pass looks at the path's cached entry once: it claims the entry,
// files a new one (the next pass claims it) or waits for a transfer of it.
Result<std::shared_ptr<cacheObj>> baseConnection::claimForWrite(const std::string& p, bool needsBase) {
  if (isInLockedFolder(p) || isBeingEncryptedOrDecrypted(p)) return posixError(EPERM);
  const Time t0 = Clock::shared().now();

  for (;;) {
    if (stopUploads.load()) return posixError(EPERM);
    const ClaimPass pass = claimCachedEntry(*this, p, needsBase);
    if (pass.step == ClaimStep::ready) return finishClaim(*this, p, pass.entry);
    if (pass.step == ClaimStep::uncheckedBase) {
      writeLog("write refused: the copy of " + p +
               " was checked for its length only (no digest of its object's bytes is to be had), so no change "
               "is built on it; only a whole new content replaces it");
      return inputOutputError("The content to write into could not be checked against its object");
    }
    if (pass.step == ClaimStep::lookup) {
      if (Status made = makeEntryForPath(*this, p, t0); !made) return made.error();
      continue;
    }
    if (Status waited = waitForTransfer(*this, p, pass.entry, pass.step, t0); !waited) return waited.error();
  }
}

long baseConnection::writeFile(const OptionalPath& path, const UserData* userData, const char* buffer,
                               std::size_t size, off_t offset, Error* error) {
  auto fail = [&](const Error& e) {
    if (error) *error = e;
    return -1L;
  };
  if (!path) return fail(inputOutputError("No path"));
  const std::string p = unicode::decomposed(*path).value_or(*path);
  if (offset < 0) return fail(posixError(EINVAL));
  // One write moves at most INT_MAX bytes (the answer is a count); a larger
  // request is a short write the caller continues.
  const std::size_t length = std::min<std::size_t>(size, INT_MAX);
  if (std::shared_ptr<RemovedFileContent> kept = removedOpenFile(p)) {
    // A removed file still open: its local content only, never uploaded.
    const long n = kept->write(buffer, length, offset);
    return n < 0 ? fail(posixError(static_cast<int>(-n))) : n;
  }
  if (isInLockedFolder(p) || isBeingEncryptedOrDecrypted(p)) return fail(posixError(EPERM));

  auto claimed = claimForWrite(p);
  if (!claimed) return fail(claimed.error());
  std::shared_ptr<cacheObj> entry = claimed.value();
  // The claim holds the file against the upload pump until the bytes are
  // written and the upload is scheduled.
  struct WriteHold {
    cacheObj& held;
    ~WriteHold() { held.endWrite(); }
  } hold{*entry};
  entry->setLastAccess(Clock::shared().now());

  if (entry->holdsCipherText()) {
    // Inside an unlocked encrypted folder (only where encryption is
    // enabled) the local file holds cipher text: never plain data.
    std::shared_ptr<CCrypto> crypto = encryptorForPath(p);
    if (!crypto) {
      writeLog("encryptor not found when write to path " + p);
      return fail(inputOutputError("No key for the encrypted folder"));
    }
    Status written = entry->encryptAndWrite(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer), length), offset, crypto);
    // A failed write holds the upload until a later one lands (see
    // cacheObj::writeDelayed).
    entry->setWriteDelayed(!written);
    if (!written) return fail(written.error());
    scheduleUpload(p);
    return static_cast<long>(length);
  }

  Result<std::shared_ptr<DataFile>> file = dataFileFor(entry, userData);
  if (!file) return fail(file.error());
  const long done = file.value()->writeAt(buffer, length, offset);
  // A write that did not land whole (a full disk) holds the upload until a
  // later one lands: a copy cut short never replaces the object on the
  // service (see cacheObj::writeDelayed).
  entry->setWriteDelayed(done != static_cast<long>(length));
  if (done < 0) return fail(posixError(static_cast<int>(-done)));

  scheduleUpload(p);
  return done;
}

}  // namespace korimo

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
#include "engine/cache/cacheObj.h"
#include "engine/cache/FileHandle.h"
#include "foundation/CallDeadline.h"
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

bool isSet(const Error& error) { return !error.domain.empty() || error.code != 0; }

bool isLackOfRoom(const Error& error) { return error.isPosix() && (error.code == ENOSPC || error.code == EDQUOT); }

}  // namespace

Result<std::shared_ptr<cacheObj>> baseConnection::claimForWrite(const std::string& p) {
  if (isInLockedFolder(p) || isBeingEncryptedOrDecrypted(p)) return posixError(EPERM);
  const Time t0 = Clock::shared().now();
  auto timedOut = [&] { return secondsBetween(t0, Clock::shared().now()) >= transferWaitTimeout; };

  for (;;) {
    if (stopUploads.load()) return posixError(EPERM);

    enum class Step { ready, waitUpload, waitDownload, lookup, failed };
    std::shared_ptr<cacheObj> entry;
    Error failure;
    Step step = synchronizedOn(cachedFiles, [&] {
      auto found = cachedFiles.entries.find(p);
      if (found == cachedFiles.entries.end() || !found->second) return Step::lookup;
      entry = found->second;
      switch (entry->state()) {
        case cacheObjState::uploadInProgress:
          synchronizedOn(stopTransferLock, [&] { entry->setStopTransfer(true); });
          return Step::waitUpload;
        case cacheObjState::downloadInProgress:
          return Step::waitDownload;
        case cacheObjState::none:
          // A cached copy whose file went is no copy: fetch the object again
          // rather than write into an empty file.
          if (!fileExists(entry->localUrl())) {
            cachedFiles.entries.erase(found);
            entry = nullptr;
            return Step::lookup;
          }
          [[fallthrough]];
        case cacheObjState::writeInProgress:
        case cacheObjState::uploadError:
          entry->setState(cacheObjState::writeInProgress);
          // From now on the local file is the content: the size a download
          // saw would make reads after the upload expect bytes that a
          // truncation or an overwrite took away.
          entry->setRealFileSize(std::nullopt);
          // Held until the caller's change is on disk: an upload started
          // in between would send the old bytes and then drop the due time
          // of the new ones.
          entry->beginWrite();
          return Step::ready;
      }
      return Step::failed;
    });

    if (step == Step::ready) {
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
        if (Status recorded = entry->storeUpload(shared_from_this(), p); !recorded) {
          entry->endWrite();
          return recorded.error();
        }
      }
      return entry;
    }

    if (step == Step::lookup) {
      auto real = realPathForLocalPath(p, true, false);
      if (!real) return real.error();
      const std::string r = real.value();
      Error lookupError;
      std::shared_ptr<fileAttributes> listed = listedAttributes(r, true, &lookupError);
      FileAttributeDict remote;
      if (listed) {
        remote = listed->attributes();
        if (remote.type == FileType::directory) return posixError(EISDIR);
      } else if (isSet(lookupError) && !(lookupError.isPosix() && lookupError.code == ENOENT)) {
        // Existence unknown (a listing that timed out, say): writing now
        // could replace an object with a partial file.
        return lookupError;
      }
      const bool exists = listed != nullptr;

      std::shared_ptr<cacheObj> made = cacheObj::make(shared_from_this(), true);
      if (int e = DataFile::createEmpty(made->localUrl(), true)) return posixError(e);
      made->setUnencryptedPath(p);
      const bool registered = synchronizedOn(cachedFiles, [&] {
        if (cachedFiles.entries.count(p) && cachedFiles.entries[p]) return false;  // another claim won
        if (exists) made->setState(cacheObjState::downloadInProgress);
        cachedFiles.entries[p] = made;
        return true;
      });
      if (!registered) {
        made->setState(cacheObjState::none);  // its empty file goes with it
        continue;
      }
      made->setEncryptedPath(recordRealPath(p, r));
      if (!exists) {
        if (auto parent = listedAttributes(deletingLastPathComponent(r))) {
          parent->setModificationDate(Clock::shared().now());
        }
        continue;  // claims the new entry on the next pass
      }

      // Bring the object's content in before anything is written into it.
      // A large file takes longer than a call's time limit: the download
      // has the stall limits of a transfer instead (so do its helpers).
      std::weak_ptr<baseConnection> weak = weak_from_this();
      std::optional<CallDeadlineLift> lifted;
      lifted.emplace();
      Status fetched = downloadIntoEntry(r, made, [weak, made](std::int64_t, std::int64_t) {
        made->noteDownloadProgress();
        auto self = weak.lock();
        return self && !self->stopDownloads.load() && !made->stopTransfer();
      });
      lifted.reset();
      const bool kept = synchronizedOn(cachedFiles, [&] {
        auto found = cachedFiles.entries.find(p);
        const bool mine = found != cachedFiles.entries.end() && found->second == made;
        if (fetched && mine) {
          made->setOldAttributes(remote);
          made->setRealFileSize(remote.size ? std::optional<std::int64_t>(static_cast<std::int64_t>(*remote.size))
                                            : std::nullopt);
          made->setState(cacheObjState::none);
          return true;
        }
        if (mine) cachedFiles.entries.erase(found);
        made->setState(cacheObjState::none);
        return false;
      });
      if (!fetched) {
        writeLog("write refused, the content of " + p + " could not be fetched: " +
                 fetched.error().localizedDescription());
        // No room for the copy: said as such, which a program understands.
        if (isLackOfRoom(fetched.error())) return fetched.error();
        return inputOutputError("The content to write into could not be fetched: " + errorReason(fetched.error()));
      }
      if (!kept && timedOut()) return inputOutputError("The content to write into did not arrive in time");
      continue;  // the idle copy is claimed on the next pass
    }

    if (timedOut()) {
      if (step == Step::waitDownload) return posixError(ETIMEDOUT);
      return posixError(EPERM);
    }
    // Until the transfer ends (its state changes), the entry leaves the
    // path or uploads stop; then the claim is tried again.
    const cacheObjState seen =
        step == Step::waitUpload ? cacheObjState::uploadInProgress : cacheObjState::downloadInProgress;
    const Time deadline = t0 + std::chrono::duration_cast<Time::duration>(Seconds(transferWaitTimeout));
    (void)transfersChanged.waitUntil(deadline, [&] {
      return stopUploads.load() || entry->state() != seen || cachedFile(p) != entry;
    });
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
  if (std::shared_ptr<DataFile> kept = removedOpenFile(p)) {
    // A removed file still open: its local content only, never uploaded.
    const long n = kept->writeAt(buffer, length, offset);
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

  if (entry->holdsCipherText(p)) {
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

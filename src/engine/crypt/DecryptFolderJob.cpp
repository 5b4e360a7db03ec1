// The folder decryption job: every encrypted file the walker lists is
// downloaded, decrypted chunk by chunk into a working copy, uploaded under
// its plain name (a numbered variant when that is taken; the upload never
// replaces an object), checked on the service, and only then is the
// encrypted object removed.
//
// The folder stops being encrypted (marker and saved password removed, its
// cipher retired) only when every folder below it was listed and every
// listed object was converted and checked. Otherwise (a folder that could
// not be listed, a failure, a cancel, an object that cannot be named or
// removed) the marker and the saved password stay, the folder is locked
// again, and the user is told which folders could not be read and which
// objects are left, so that nothing encrypted is ever left without the
// marker that opens it.
//
// Runs on the calling thread (a worker) until done. Path sets and the
// re-lock change under the encryptorPathMap lock; each chunk runs under the
// cipher's monitor. Nothing is held across a transfer.
#include <set>

#include "engine/crypt/CryptJobSupport.h"
#include "engine/crypt/CryptNames.h"
#include "engine/crypt/UnfinishedEncryptions.h"
#include "engine/AppDelegateServices.h"
#include "engine/PathBadges.h"
#include "engine/baseConnection.h"
#include "engine/CacheConstants.h"
#include "engine/cache/VersionPin.h"
#include "engine/cache/cacheObj.h"
#include "foundation/FileAttributes.h"
#include "foundation/FolderContent.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "platform/power/IdleInhibitor.h"

namespace korimo {

namespace {

// How often a plain file is uploaded under a new name when another client
// took the one found free before the upload arrived.
constexpr int kPlainNameAttempts = 5;

// Where the decrypted file goes: the first of the plain name and its
// numbered variants that its folder does not hold on the service now (asked
// right before the upload, never from a cached listing: another client may
// have stored a file there since) and that no upload of this file found
// taken; or one of them that holds this file's decrypted bytes already (an
// earlier run of the job stored it and was stopped before the encrypted
// object went), which is kept and taken for the file's plain copy. Fails
// when the folder cannot be listed: a name taken for free then could be
// another file's.
struct PlainName {
  std::string realPath;
  bool storedAlready = false;
};
Result<PlainName> freePlainName(const CryptFileJob& job, const std::string& plain, const std::string& workingCopy,
                                std::uint64_t size, const std::set<std::string>& taken) {
  auto listing = freshFolderListing(job.connection, deletingLastPathComponent(plain));
  if (!listing) return listing.error();
  for (int n = 0;; ++n) {
    const std::string candidate = n == 0 ? plain : numberedVariant(plain, n);
    if (taken.count(candidate) > 0) continue;
    auto entry = listing.value()->entry(lastPathComponent(candidate));
    if (!entry) return PlainName{candidate, false};
    // Only a file of the same size can be this one's copy: no other is
    // downloaded.
    if (entry->attributes().size != size) continue;
    auto same = storedAsCopyOf(job, candidate, size, workingCopy);
    if (same && same.value()) {
      writeLog(candidate + " holds the decrypted file already: it is kept as it is");
      return PlainName{candidate, true};
    }
  }
}

// Uploads the decrypted working copy under a free plain name. The upload
// stores nothing where an object is already, so that a file another client
// stored under the name after it was found free is kept: the next free name
// is then tried, a bounded number of times (EEXIST when all were taken).
Result<StoredObject> uploadUnderFreeName(const CryptFileJob& job, const std::string& workingCopy,
                                         const std::string& plain, std::uint64_t size,
                                         const TransferProgress& relay) {
  baseConnection& c = job.connection;
  std::set<std::string> taken;
  for (int attempt = 1;; ++attempt) {
    auto free = freePlainName(job, plain, workingCopy, size, taken);
    if (!free) return free.error();
    const std::string& target = free.value().realPath;
    if (free.value().storedAlready) return StoredObject{target, regularFileAttributes(size)};
    auto put = c.remoteUploadIfAbsent(workingCopy, target, relay);
    if (put) return StoredObject{target, put.value()};
    if (!put.error().isPosix() || put.error().code != EEXIST || attempt >= kPlainNameAttempts) return put.error();
    writeLog(target + " was stored by another client meanwhile; the decrypted file takes another name");
    taken.insert(target);
  }
}

// Decrypts one listed file: downloads it, stores its decrypted copy under a
// free plain name and checks it there, and only then removes the encrypted
// object, while it is still the version that was read.
CryptFileOutcome decryptFile(const CryptFileJob& job, const CryptFileRecord& record, bool namesEncrypted) {
  baseConnection& c = job.connection;
  CryptJobCounters& counters = *job.counters;
  const std::string& realPath = record.path;
  if (!record.attributes.size) return CryptFileOutcome::left;
  const std::uint64_t size = *record.attributes.size;
  const auto whole = static_cast<std::int64_t>(size);
  const std::string plainPath = c.localPathForRealPath(realPath, job.crypto, namesEncrypted);
  if (plainPath == realPath) {
    // No plain name can be told for it: it stays as it is.
    counters.bytesDone += 2 * whole;
    return CryptFileOutcome::left;
  }
  const std::string fileName = lastPathComponent(plainPath);
  if (!cryptJobGoesOn(job.progress, counters, fileName)) return CryptFileOutcome::cancelled;
  if (cryptVolumeGone(c)) return CryptFileOutcome::cancelled;
  const TransferProgress relay = cryptProgressRelay(job.progress, job.counters, fileName);

  CryptDownload downloaded;
  downloadJobFile(job, realPath, size, relay, "decrypt_error_title", "decrypt_error_detail", fileName, downloaded);
  if (downloaded.ended) return *downloaded.ended;

  std::shared_ptr<cacheObj> decrypted = cacheObj::make(job.self, true);
  auto upload = [&](const std::string& workingCopy) {
    return uploadUnderFreeName(job, workingCopy, plainPath, size, relay);
  };
  const ConvertedUpload put = storeConvertedCopy(c, downloaded.copy->localUrl(), decrypted->localUrl(), *job.crypto,
                                                 size, CCryptOperation::decrypt, upload);
  if (!put.stored) {
    if (put.stored.error() == canceledByUserError()) return CryptFileOutcome::cancelled;
    writeLog("failed upload file " + realPath + " with error " + put.stored.error().localizedDescription());
    // A plain copy that did not arrive whole must not be taken for the
    // file: it goes, the encrypted object stays.
    if (put.uploaded && c.remoteRemoveItem(put.target)) c.invalidateRemovedItem(put.target);
    appDelegate().showNotification(Localizer::localizedStringForKey("decrypt_error_title"),
                                   localizedFormat("decrypt_error_detail2", {fileName}));
    counters.bytesDone += whole;
    return CryptFileOutcome::left;
  }
  c.invalidateChangedItem(put.target, put.answered ? put.answered : regularFileAttributes(size));
  counters.bytesDone += whole;
  return settleOldForm(c, realPath, versionRead(downloaded.version, record), put.target, "failed remove encrypted ");
}

// Removes the folder's marker, saved password and the record of an
// unfinished encryption once the job is complete:
// every folder was read and nothing is left in its encrypted form (the
// files of a folder that could not be listed were never seen, and the
// marker is all that still opens them). Answers whether the folder is
// plain now.
bool removeMarkerWhenComplete(baseConnection& c, const std::string& path, CryptJobReport& report) {
  if (!report.left.empty() || !report.unlisted.empty() || report.cancelled) return false;
  const std::string marker = appendingPathComponent(path, encryptedFolderMarkerName);
  Status removed = c.remoteRemoveItem(marker);
  if (!removed) {
    // Every file is plain, but the marker still says the folder is
    // encrypted: the job is not done, and says so.
    writeLog("failed remove encryption file with error " + removed.error().localizedDescription());
    report.failure = localizedFormat("decrypt_marker_left_detail", {folderDisplayName(c, path)});
    return false;
  }
  c.invalidateRemovedItem(marker);
  c.setSavedFolderPassword(path, std::nullopt);
  // An encryption of the folder that a kill cut short is over too: the
  // next start has nothing of it to finish or to tell.
  removeEncryptionRecord(c, path);
  return true;
}

// The closing text of a job that could not finish: which objects are left
// encrypted, or which folders could not be read (those come first: their
// files were never seen).
std::string whatIsLeft(baseConnection& c, const std::string& folder, const std::vector<std::string>& left) {
  std::vector<std::string> names;
  for (const std::string& path : left) {
    writeLog("still encrypted in " + folder + ": " + path);
    names.push_back(lastPathComponent(path));
  }
  return localizedCountFormat("decrypt_left_detail", left.size(),
                              {folderDisplayName(c, folder), notificationNameList(names)});
}

std::string whatWasNotRead(baseConnection& c, const std::string& folder, const std::vector<std::string>& unlisted,
                           const std::shared_ptr<CCrypto>& crypto, bool namesEncrypted) {
  std::vector<std::string> names;
  for (const std::string& path : unlisted) {
    writeLog("could not read " + path + " while decrypting " + folder);
    names.push_back(folderNameInJob(c, folder, c.localPathForRealPath(path, crypto, namesEncrypted)));
  }
  return localizedFormat("decrypt_unlisted_detail", {folderDisplayName(c, folder), notificationNameList(names)});
}

// The folder's state after the job: plain, or locked again when the job
// did not complete (the report then says what could not be read or is
// left).
void settleFolderState(baseConnection& c, PathBadges& server, const std::string& path, bool allDone,
                       const std::shared_ptr<CCrypto>& crypto, bool namesEncrypted, CryptJobReport& report) {
  const bool wasUnlocked = c.isInEncryptedFolder(path) || c.isInNameEncryptedFolder(path);
  if (allDone) {
    // The folder is plain now: its cipher goes at once, so that nothing
    // written into it from now on is encrypted with a key no marker opens.
    if (wasUnlocked) server.delEncryptedPath(c.mountPath(), path);
    synchronizedOn(c.encryptorPathMap, [&] {
      c.dropFolderCryptState(path);
      // Writes stay refused until the job has ended.
      c.updatePathSet(true, path, CryptPathSet::decrypting);
    });
    server.delLockedPath(c.mountPath(), path);
  } else {
    if (wasUnlocked) server.delEncryptedPath(c.mountPath(), path);
    synchronizedOn(c.encryptorPathMap, [&] { c.markFolderLocked(path); });
    server.addLockedPath(c.mountPath(), path);
    if (!report.unlisted.empty()) {
      report.failure = whatWasNotRead(c, path, report.unlisted, crypto, namesEncrypted);
      if (!report.left.empty()) (void)whatIsLeft(c, path, report.left);  // logged only
    } else if (!report.left.empty()) {
      report.failure = whatIsLeft(c, path, report.left);
    }
  }
}

// One closing notification, saying how the job ended.
void notifyDecryptionEnd(baseConnection& c, const std::string& path, const CryptJobReport& report) {
  if (!report.failure.empty()) {
    appDelegate().showNotification(Localizer::localizedStringForKey("decrypt_left_title"), report.failure);
  } else {
    appDelegate().showNotification(
        Localizer::localizedStringForKey("decrypt_notif_title"),
        localizedCountFormat("decrypt_notif_detail", static_cast<std::size_t>(report.converted),
                             {folderDisplayName(c, path)}));
  }
}

}  // namespace

CryptJobReport baseConnection::decryptFolder(const std::string& path, const std::shared_ptr<CCrypto>& crypto,
                                             bool namesEncrypted, CryptProgressBlock progress) {
  CryptJobReport report;
  if (!crypto) {
    report.refused = true;
    return report;
  }
  // Two jobs over one tree would convert the same files with two keys.
  if (!synchronizedOn(encryptorPathMap, [&] { return enterCryptJob(path, CryptPathSet::decrypting); })) {
    writeLog("another folder job runs in or around " + path);
    report.refused = true;
    return report;
  }
  platform::IdleInhibitor awake("KorimoClient decryption");
  auto& server = pathBadges();
  server.addDecryptingPath(mountPath(), path);
  if (progress) (void)progress(0, 0, 0, 0, "");

  // Local changes still waiting go first, encrypted: none may arrive in
  // cipher text once the marker is gone. A file whose upload does not end
  // leaves the whole folder as it is (reported left).
  report.left = sendUploadsBelow(path);
  CryptWalk walk;
  if (report.left.empty()) walk = listFolderForCrypt(path, path, false, true, crypto, namesEncrypted);
  const std::vector<CryptFileRecord>& records = walk.records;
  report.unlisted = walk.unlisted;
  writeLog(std::to_string(records.size()) + " files ready to decrypt");
  const std::shared_ptr<CryptJobCounters> counters = cryptJobCounters(records);
  const CryptFileJob job{*this, shared_from_this(), crypto, progress, counters};
  convertEachFile(records, *counters, report, "decryption cancelled by user",
                  [&](const CryptFileRecord& record) { return decryptFile(job, record, namesEncrypted); });

  const bool allDone = removeMarkerWhenComplete(*this, path, report);
  // The folder takes its new state, and the cached copies of the old form
  // go (before and after: a read in between may have made one), while
  // writes are still refused: a file held open across the job and written
  // from now on gets a copy in the folder's new form, and its upload stores
  // that form.
  refreshFolder(path);
  settleFolderState(*this, server, path, allDone, crypto, namesEncrypted, report);
  refreshFolder(path);
  synchronizedOn(encryptorPathMap, [&] { updatePathSet(false, path, CryptPathSet::decrypting); });
  server.delDecryptingPath(mountPath(), path);
  notifyDecryptionEnd(*this, path, report);
  return report;
}

}  // namespace korimo

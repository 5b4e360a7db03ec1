// The folder encryption job: the changes waiting to upload in the folder
// go first; then every plain file the walker lists is downloaded,
// encrypted chunk by chunk into a working copy, uploaded under its
// encrypted name (never over an object already there), checked on the
// service, and only then is the plain object removed, while it is still
// the version read; so a file is always readable on the service in at
// least one form, whatever step fails or is cancelled. A folder below that the
// walker could not list keeps its files as they are (plain and readable);
// the job then ends as failed and names it, so that the user encrypts the
// folder again (same password) instead of taking it for done.
//
// Runs on the calling thread from start to end (the start sequence's upload
// worker). encryptingPaths changes under the encryptorPathMap lock; name
// pairs are forgotten under the local2realNamesMap lock; each chunk runs
// under the cipher's monitor. Nothing is held across a transfer.
#include "engine/crypt/CryptJobSupport.h"
#include "engine/crypt/UnfinishedEncryptions.h"
#include "engine/AppDelegateServices.h"
#include "engine/PathBadges.h"
#include "engine/baseConnection.h"
#include "engine/CacheConstants.h"
#include "engine/cache/VersionPin.h"
#include "engine/cache/cacheObj.h"
#include "foundation/FileAttributes.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "platform/power/IdleInhibitor.h"

namespace korimo {

namespace {

bool alreadyExists(const Error& error) { return error.isPosix() && error.code == EEXIST; }

// Stores the encrypted working copy at `encPath`, never over an object
// already there (a file of the user's whose name ends in the encrypted
// suffix, or another client's): EEXIST then, unless that object is this
// file's encrypted form from an earlier run, which is kept as it is.
Result<StoredObject> storeEncryptedForm(const CryptFileJob& job, const std::string& workingCopy,
                                        const std::string& encPath, const std::string& plainCopy,
                                        std::uint64_t size, const TransferProgress& relay) {
  auto put = job.connection.remoteUploadIfAbsent(workingCopy, encPath, relay);
  if (put) return StoredObject{encPath, put.value()};
  if (!alreadyExists(put.error())) return put.error();
  auto same = storedAsEncryptionOf(job, encPath, size, plainCopy);
  if (same && same.value()) return StoredObject{encPath, regularFileAttributes(size)};
  writeLog(encPath + " holds another file: the plain file is not encrypted over it");
  return put.error();
}

// Encrypts one listed file: downloads it, stores its encrypted copy under
// its encrypted name and checks it there, and only then removes the plain
// object, while it is still the version that was read. A file listed
// without a size cannot be checked once stored: it is left.
CryptFileOutcome encryptFile(const CryptFileJob& job, const CryptFileRecord& record) {
  baseConnection& c = job.connection;
  CryptJobCounters& counters = *job.counters;
  const std::string& plainPath = record.path;
  if (!record.attributes.size) {
    writeLog("no size listed for " + plainPath + "; it stays unencrypted");
    return CryptFileOutcome::left;
  }
  const std::uint64_t size = *record.attributes.size;
  const auto whole = static_cast<std::int64_t>(size);
  const std::string fileName = lastPathComponent(plainPath);
  if (!cryptJobGoesOn(job.progress, counters, fileName)) return CryptFileOutcome::cancelled;
  if (cryptVolumeGone(c)) return CryptFileOutcome::cancelled;

  auto encPath = c.realPathForLocalPath(plainPath, true, false, job.crypto);
  if (!encPath || encPath.value() == plainPath) {
    const Error error = encPath ? posixError(EBADF) : encPath.error();
    writeLog("failed get encrypted file name " + plainPath + " with error " + error.localizedDescription());
    counters.bytesDone += 2 * whole;
    return CryptFileOutcome::left;
  }
  const TransferProgress relay = cryptProgressRelay(job.progress, job.counters, fileName);

  // The plain object, as it is now.
  CryptDownload downloaded;
  downloadJobFile(job, plainPath, size, relay, "encrypt_error_title", "encrypt_error_detail", fileName, downloaded);
  if (downloaded.ended) return *downloaded.ended;

  // Encrypted copy, upload, and the check that it arrived whole.
  std::shared_ptr<cacheObj> encrypted = cacheObj::make(job.self, true);
  auto upload = [&](const std::string& workingCopy) {
    return storeEncryptedForm(job, workingCopy, encPath.value(), downloaded.copy->localUrl(), size, relay);
  };
  const ConvertedUpload put = storeConvertedCopy(c, downloaded.copy->localUrl(), encrypted->localUrl(), *job.crypto,
                                                 size, CCryptOperation::encrypt, upload);
  counters.bytesDone += whole;
  if (!put.stored) {
    if (put.stored.error() == canceledByUserError()) return CryptFileOutcome::cancelled;
    writeLog("failed upload file " + plainPath + " with error " + put.stored.error().localizedDescription());
    // An encrypted object that did not arrive whole must not stand beside
    // the plain one: reads would find it once the plain one went.
    if (put.uploaded && c.remoteRemoveItem(encPath.value())) c.invalidateRemovedItem(encPath.value());
    c.forgetNamePair(encPath.value());
    appDelegate().showNotification(Localizer::localizedStringForKey("encrypt_error_title"),
                                   localizedFormat("encrypt_error_detail2", {fileName}));
    return CryptFileOutcome::left;
  }
  c.invalidateChangedItem(encPath.value(), put.answered ? put.answered : regularFileAttributes(size));
  return settleOldForm(c, plainPath, versionRead(downloaded.version, record), encPath.value(),
                       "failed remove unencrypted ");
}

// The closing text of a job that left files unencrypted (a cancel
// included): which folders could not be read (those come first: their
// files were never seen), or which files are left. Empty after a complete
// run.
std::string whatEncryptionLeft(baseConnection& c, const std::string& path, const std::string& folderName,
                               const CryptJobReport& report, const std::shared_ptr<CCrypto>& crypto,
                               bool encryptNames) {
  if (!report.unlisted.empty()) {
    std::vector<std::string> names;
    for (const std::string& folder : report.unlisted) {
      writeLog("could not read " + folder + " while encrypting " + path);
      names.push_back(folderNameInJob(c, path, c.localPathForRealPath(folder, crypto, encryptNames)));
    }
    return localizedFormat("ecryption_failed_detail",
                           {folderName, localizedFormat("encrypt_unlisted_reason", {notificationNameList(names)})});
  }
  if (!report.left.empty()) {
    std::vector<std::string> names;
    for (const std::string& file : report.left) {
      writeLog("still unencrypted in " + path + ": " + file);
      names.push_back(lastPathComponent(file));
    }
    return localizedFormat(
        "ecryption_failed_detail",
        {folderName, localizedCountFormat("encrypt_left_reason", report.left.size(), {notificationNameList(names)})});
  }
  return {};
}

}  // namespace

CryptJobReport baseConnection::encryptFolder(const std::string& path, bool encryptNames, CryptProgressBlock progress) {
  CryptJobReport report;
  if (!listedAttributes(appendingPathComponent(path, encryptedFolderMarkerName), true)) {
    writeLog("encryption file not found in " + path);
    report.refused = true;
    return report;
  }
  const std::shared_ptr<CCrypto> crypto = encryptorForPath(path);
  if (!crypto) {
    writeLog("failed get ecryptor for path " + path);
    report.refused = true;
    return report;
  }

  // Two jobs over one tree would convert the same files with two keys.
  if (!synchronizedOn(encryptorPathMap, [&] { return enterCryptJob(path, CryptPathSet::encrypting); })) {
    writeLog("another folder job runs in or around " + path);
    report.refused = true;
    return report;
  }
  // A kill from here on leaves the folder half encrypted: the record tells
  // the next start (written before the job changes anything; a job that
  // cannot write it still runs, as it did before records were kept).
  (void)recordEncryptionStart(*this, path);
  platform::IdleInhibitor awake("KorimoClient encryption");
  auto& server = pathBadges();
  server.addEncryptingPath(mountPath(), path);
  if (progress) (void)progress(0, 0, 0, 0, "");

  // Local changes still waiting go first, as plain files: none may arrive
  // under a plain name once the job has passed. A file whose upload does
  // not end leaves the whole folder as it is (reported left).
  report.left = sendUploadsBelow(path);
  CryptWalk walk;
  if (report.left.empty()) walk = listFolderForCrypt(path, path, true, false, crypto, encryptNames);
  const std::vector<CryptFileRecord>& records = walk.records;
  report.unlisted = walk.unlisted;
  writeLog(std::to_string(records.size()) + " files ready to encrypt");
  const std::shared_ptr<CryptJobCounters> counters = cryptJobCounters(records);
  const CryptFileJob job{*this, shared_from_this(), crypto, progress, counters};
  convertEachFile(records, *counters, report, "ecnryption cancelled by user",
                  [&](const CryptFileRecord& record) { return encryptFile(job, record); });

  // The cached copies of the plain form go while writes are still refused:
  // a file held open across the job and written from now on gets a copy in
  // the folder's new form, and its upload stores that form.
  refreshFolder(path);
  synchronizedOn(encryptorPathMap, [&] { updatePathSet(false, path, CryptPathSet::encrypting); });
  // The job ended: how is told below. One cut short by the volume's unmount
  // keeps its record: the next start carries it on, as after a kill.
  if (cryptVolumeGone(*this)) {
    writeLog("the volume was unmounted during the encryption of " + path + "; the next start carries it on");
  } else {
    removeEncryptionRecord(*this, path);
  }
  server.delEncryptingPath(mountPath(), path);
  server.addEncryptedPath(mountPath(), path);
  // One closing notification, saying how the job ended: a job that left
  // files unencrypted (a cancel included) did not finish.
  const std::string folderName = folderDisplayName(*this, path);
  report.failure = whatEncryptionLeft(*this, path, folderName, report, crypto, encryptNames);
  if (!report.failure.empty()) {
    appDelegate().showNotification(Localizer::localizedStringForKey("ecryption_failed_title"), report.failure);
  } else {
    appDelegate().showNotification(
        Localizer::localizedStringForKey("encrypt_notif_title"),
        localizedCountFormat("encrypt_notif_detail", static_cast<std::size_t>(report.converted), {folderName}));
  }
  return report;
}

}  // namespace korimo

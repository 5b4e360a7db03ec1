// The folder encryption job: every plain file the walker lists is
// downloaded, encrypted chunk by chunk into a working copy, uploaded under
// its encrypted name, checked on the service, and only then is the plain
// object removed; so a file is always readable on the service in at least
// one form, whatever step fails or is cancelled. A folder below that the
// walker could not list keeps its files as they are (plain and readable);
// the job then ends as failed and names it, so that the user encrypts the
// folder again (same password) instead of taking it for done.
//
// Runs on the calling thread from start to end (the start sequence's upload
// worker). encryptingPaths changes under the encryptorPathMap lock; name
// pairs are forgotten under the local2realNamesMap lock; each chunk runs
// under the cipher's monitor. Nothing is held across a transfer.
#include <filesystem>

#include "engine/crypt/CryptJobSupport.h"
#include "engine/AppDelegateServices.h"
#include "engine/PathBadges.h"
#include "engine/baseConnection.h"
#include "engine/CacheConstants.h"
#include "engine/cache/cacheObj.h"
#include "foundation/FileAttributes.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "platform/power/IdleInhibitor.h"

namespace korimo {

namespace {

std::shared_ptr<fileAttributes> regularFile(std::uint64_t size) {
  FileAttributeDict d;
  d.type = FileType::regular;
  d.size = size;
  return std::make_shared<abstractFileAttributes>(d);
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
  platform::IdleInhibitor awake("KorimoClient encryption");
  auto& server = pathBadges();
  server.addEncryptingPath(mountPath(), path);
  if (progress) (void)progress(0, 0, 0, 0, "");

  const CryptWalk walk = listFolderForCrypt(path, path, true, false, crypto, encryptNames);
  const std::vector<CryptFileRecord>& records = walk.records;
  report.unlisted = walk.unlisted;
  writeLog(std::to_string(records.size()) + " files ready to encrypt");
  const std::shared_ptr<CryptJobCounters> counters = cryptJobCounters(records);
  auto goOn = [&](const std::string& fileName) { return cryptJobGoesOn(progress, *counters, fileName); };
  auto self = shared_from_this();

  for (std::size_t index = 0; index < records.size() && !report.cancelled; ++index) {
    const CryptFileRecord& record = records[index];
    ++counters->fileNumber;
    if (!record.attributes.size) continue;
    const std::uint64_t size = *record.attributes.size;
    const auto whole = static_cast<std::int64_t>(size);
    const std::string& plainPath = record.path;
    const std::string fileName = lastPathComponent(plainPath);
    if (!goOn(fileName)) {
      report.cancelled = true;
      report.left.push_back(plainPath);
      break;
    }

    auto encPath = realPathForLocalPath(plainPath, true, false, crypto);
    if (!encPath || encPath.value() == plainPath) {
      const Error error = encPath ? posixError(EBADF) : encPath.error();
      writeLog("failed get encrypted file name " + plainPath + " with error " + error.localizedDescription());
      counters->bytesDone += 2 * whole;
      report.left.push_back(plainPath);
      continue;
    }
    const TransferProgress relay = cryptProgressRelay(progress, counters, fileName);

    // The plain object, as it is now.
    std::shared_ptr<cacheObj> downloaded = cacheObj::make(self, false);
    Status fetched = remoteDownload(plainPath, downloaded->localUrl(), relay);
    if (!fetched && fetched.error() == canceledByUserError()) {
      report.cancelled = true;
      report.left.push_back(plainPath);
      break;
    }
    if (!fetched) {
      appDelegate().showNotification(Localizer::localizedStringForKey("encrypt_error_title"),
                                     localizedFormat("encrypt_error_detail", {fileName}));
      writeLog("failed download file " + plainPath + " with error " + fetched.error().localizedDescription());
    }
    if (!fetched || localFileSize(downloaded->localUrl()).value_or(0) != size) {
      counters->bytesDone += 2 * whole;
      report.left.push_back(plainPath);
      continue;
    }
    counters->bytesDone += whole;
    if (!goOn(fileName)) {
      report.cancelled = true;
      report.left.push_back(plainPath);
      break;
    }

    // Encrypted copy, upload, and the check that it arrived whole.
    std::shared_ptr<cacheObj> encrypted = cacheObj::make(self, true);
    const std::string workingCopy = encrypted->localUrl();
    Status stored = streamThroughCipher(downloaded->localUrl(), workingCopy, *crypto, size, CCryptOperation::encrypt);
    std::shared_ptr<fileAttributes> answered;
    bool uploaded = false;
    if (stored) {
      auto put = remoteUpload(workingCopy, encPath.value(), relay);
      if (put) {
        uploaded = true;
        answered = put.value();
        stored = verifyStoredObject(*this, encPath.value(), size, answered);
      } else {
        stored = put.error();
      }
    }
    std::error_code ignored;
    std::filesystem::remove(workingCopy, ignored);
    if (!stored) {
      if (stored.error() == canceledByUserError()) {
        report.cancelled = true;
        report.left.push_back(plainPath);
        break;
      }
      writeLog("failed upload file " + plainPath + " with error " + stored.error().localizedDescription());
      // An encrypted object that did not arrive whole must not stand beside
      // the plain one: reads would find it once the plain one went.
      if (uploaded && remoteRemoveItem(encPath.value())) invalidateRemovedItem(encPath.value());
      forgetNamePair(encPath.value());
      appDelegate().showNotification(Localizer::localizedStringForKey("encrypt_error_title"),
                                     localizedFormat("encrypt_error_detail2", {fileName}));
      counters->bytesDone += whole;
      report.left.push_back(plainPath);
      continue;
    }
    invalidateChangedItem(encPath.value(), answered ? answered : regularFile(size));
    counters->bytesDone += whole;

    Status removed = remoteRemoveItem(plainPath);
    if (!removed) {
      writeLog("failed remove unencrypted " + plainPath + " with error " + removed.error().localizedDescription());
      report.left.push_back(plainPath);
      continue;
    }
    invalidateRemovedItem(plainPath);
    ++report.converted;
  }
  if (report.cancelled) {
    writeLog("ecnryption cancelled by user");
    for (std::size_t rest = counters->fileNumber.load(); rest < records.size(); ++rest) {
      report.left.push_back(records[rest].path);
    }
  }

  synchronizedOn(encryptorPathMap, [&] { updatePathSet(false, path, CryptPathSet::encrypting); });
  server.delEncryptingPath(mountPath(), path);
  server.addEncryptedPath(mountPath(), path);
  refreshFolder(path);
  // One closing notification, saying how the job ended: a job that left
  // files unencrypted (a cancel included) did not finish.
  const std::string folderName = folderDisplayName(*this, path);
  if (!report.unlisted.empty()) {
    std::vector<std::string> names;
    for (const std::string& folder : report.unlisted) {
      writeLog("could not read " + folder + " while encrypting " + path);
      names.push_back(folderNameInJob(*this, path, localPathForRealPath(folder, crypto, encryptNames)));
    }
    report.failure = localizedFormat("ecryption_failed_detail",
                                     {folderName, localizedFormat("encrypt_unlisted_reason", {notificationNameList(names)})});
  } else if (!report.left.empty()) {
    std::vector<std::string> names;
    for (const std::string& file : report.left) {
      writeLog("still unencrypted in " + path + ": " + file);
      names.push_back(lastPathComponent(file));
    }
    report.failure = localizedFormat(
        "ecryption_failed_detail",
        {folderName, localizedFormat("encrypt_left_reason", {std::to_string(report.left.size()),
                                                             notificationNameList(names)})});
  }
  if (!report.failure.empty()) {
    appDelegate().showNotification(Localizer::localizedStringForKey("ecryption_failed_title"), report.failure);
  } else {
    appDelegate().showNotification(
        Localizer::localizedStringForKey("encrypt_notif_title"),
        localizedFormat("encrypt_notif_detail", {std::to_string(report.converted), folderName}));
  }
  return report;
}

}  // namespace korimo

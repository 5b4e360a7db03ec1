// The folder decryption job: every encrypted file the walker lists is
// downloaded, decrypted chunk by chunk into a working copy, uploaded under
// its plain name (a numbered variant when that is taken), checked on the
// service, and only then is the encrypted object removed.
//
// The folder stops being encrypted (marker and saved password removed, its
// cipher retired) only when every listed object was converted and checked.
// Otherwise (a failure, a cancel, an object that cannot be named or
// removed) the marker and the saved password stay, the folder is locked
// again, and the user is told which objects are left, so that nothing
// encrypted is ever left without the marker that opens it.
//
// Runs on the calling thread (a worker) until done. Path sets and the
// re-lock change under the encryptorPathMap lock; each chunk runs under the
// cipher's monitor. Nothing is held across a transfer.
#include <filesystem>

#include "encryption/CryptJobSupport.h"
#include "encryption/CryptNames.h"
#include "engine/AppDelegateServices.h"
#include "engine/PathBadges.h"
#include "engine/baseConnection.h"
#include "engine/CacheConstants.h"
#include "engine/cacheObj.h"
#include "foundation/FileAttributes.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "platform/power/IdleInhibitor.h"

namespace korimo {

namespace {

// How many names a notification about objects left behind lists.
constexpr std::size_t leftNamesShown = 3;

std::string freePlainName(baseConnection& c, const std::string& plain) {
  std::string candidate = plain;
  for (int n = 1; c.listedAttributes(candidate, true); ++n) candidate = numberedVariant(plain, n);
  return candidate;
}

void tellWhatIsLeft(baseConnection& c, const std::string& folder, const std::vector<std::string>& left) {
  std::string names;
  for (std::size_t i = 0; i < left.size(); ++i) {
    writeLog("still encrypted in " + folder + ": " + left[i]);
    if (i < leftNamesShown) names += (names.empty() ? "" : ", ") + lastPathComponent(left[i]);
  }
  if (left.size() > leftNamesShown) names += ", …";
  appDelegate().showNotification(
      Localizer::localizedStringForKey("decrypt_left_title"),
      localizedFormat("decrypt_left_detail", {std::to_string(left.size()), folderDisplayName(c, folder), names}));
}

}  // namespace

CryptJobReport baseConnection::decryptFolder(const std::string& path, const std::shared_ptr<CCrypto>& crypto,
                                             bool namesEncrypted, CryptProgressBlock progress) {
  CryptJobReport report;
  if (!crypto) {
    report.refused = true;
    return report;
  }
  platform::IdleInhibitor awake("KorimoClient decryption");
  auto& server = pathBadges();
  synchronizedOn(encryptorPathMap, [&] { updatePathSet(true, path, CryptPathSet::decrypting); });
  server.addDecryptingPath(mountPath(), path);
  if (progress) (void)progress(0, 0, 0, 0, "");

  const std::vector<CryptFileRecord> records = listFolderForCrypt(path, path, false, true, crypto, namesEncrypted);
  writeLog(std::to_string(records.size()) + " files ready to decrypt");
  const std::shared_ptr<CryptJobCounters> counters = cryptJobCounters(records);
  auto goOn = [&](const std::string& fileName) { return cryptJobGoesOn(progress, *counters, fileName); };
  auto self = shared_from_this();

  for (std::size_t index = 0; index < records.size() && !report.cancelled; ++index) {
    const CryptFileRecord& record = records[index];
    const std::string& realPath = record.path;
    ++counters->fileNumber;
    if (!record.attributes.size) {
      report.left.push_back(realPath);
      continue;
    }
    const std::uint64_t size = *record.attributes.size;
    const auto whole = static_cast<std::int64_t>(size);
    const std::string plainPath = localPathForRealPath(realPath, crypto, namesEncrypted);
    if (plainPath == realPath) {
      // No plain name can be told for it: it stays as it is.
      counters->bytesDone += 2 * whole;
      report.left.push_back(realPath);
      continue;
    }
    const std::string fileName = lastPathComponent(plainPath);
    if (!goOn(fileName)) {
      report.cancelled = true;
      report.left.push_back(realPath);
      break;
    }
    const TransferProgress relay = cryptProgressRelay(progress, counters, fileName);

    std::shared_ptr<cacheObj> downloaded = cacheObj::make(self, false);
    Status fetched = remoteDownload(realPath, downloaded->localUrl(), relay);
    if (!fetched && fetched.error() == canceledByUserError()) {
      report.cancelled = true;
      report.left.push_back(realPath);
      break;
    }
    if (!fetched) {
      appDelegate().showNotification(Localizer::localizedStringForKey("decrypt_error_title"),
                                     localizedFormat("decrypt_error_detail", {fileName}));
      writeLog("failed download file " + realPath + " with error " + fetched.error().localizedDescription());
      counters->bytesDone += 2 * whole;
      report.left.push_back(realPath);
      continue;
    }
    counters->bytesDone += whole;
    if (!goOn(fileName)) {
      report.cancelled = true;
      report.left.push_back(realPath);
      break;
    }

    std::shared_ptr<cacheObj> decrypted = cacheObj::make(self, true);
    const std::string workingCopy = decrypted->localUrl();
    Status stored = streamThroughCipher(downloaded->localUrl(), workingCopy, *crypto, size, CCryptOperation::decrypt);
    std::string target = plainPath;
    std::shared_ptr<fileAttributes> answered;
    bool uploaded = false;
    if (stored) {
      target = freePlainName(*this, plainPath);
      auto put = remoteUpload(workingCopy, target, relay);
      if (put) {
        uploaded = true;
        answered = put.value();
        stored = verifyStoredObject(*this, target, size, answered);
      } else {
        stored = put.error();
      }
    }
    std::error_code ignored;
    std::filesystem::remove(workingCopy, ignored);
    if (!stored) {
      if (stored.error() == canceledByUserError()) {
        report.cancelled = true;
        report.left.push_back(realPath);
        break;
      }
      writeLog("failed upload file " + realPath + " with error " + stored.error().localizedDescription());
      // A plain copy that did not arrive whole must not be taken for the
      // file: it goes, the encrypted object stays.
      if (uploaded && remoteRemoveItem(target)) invalidateRemovedItem(target);
      appDelegate().showNotification(Localizer::localizedStringForKey("decrypt_error_title"),
                                     localizedFormat("decrypt_error_detail2", {fileName}));
      counters->bytesDone += whole;
      report.left.push_back(realPath);
      continue;
    }
    FileAttributeDict plainFile;
    plainFile.type = FileType::regular;
    plainFile.size = size;
    invalidateChangedItem(target, answered ? answered : std::make_shared<abstractFileAttributes>(plainFile));
    counters->bytesDone += whole;

    Status removed = remoteRemoveItem(realPath);
    if (!removed) {
      writeLog("failed remove encrypted " + realPath + " with error " + removed.error().localizedDescription());
      report.left.push_back(realPath);
      continue;
    }
    invalidateRemovedItem(realPath);
    ++report.converted;
  }
  if (report.cancelled) {
    writeLog("decryption cancelled by user");
    for (std::size_t rest = counters->fileNumber.load(); rest < records.size(); ++rest) {
      report.left.push_back(records[rest].path);
    }
  }

  // All done only when nothing is left in its encrypted form.
  bool allDone = report.left.empty() && !report.cancelled;
  if (allDone) {
    const std::string marker = appendingPathComponent(path, encryptedFolderMarkerName);
    Status removed = remoteRemoveItem(marker);
    if (removed) {
      invalidateRemovedItem(marker);
      setSavedFolderPassword(path, std::nullopt);
    } else {
      writeLog("failed remove encryption file with error " + removed.error().localizedDescription());
      allDone = false;
    }
  }

  synchronizedOn(encryptorPathMap, [&] { updatePathSet(false, path, CryptPathSet::decrypting); });
  server.delDecryptingPath(mountPath(), path);
  refreshFolder(path);
  const bool wasUnlocked = isInEncryptedFolder(path) || isInNameEncryptedFolder(path);
  if (allDone) {
    // The folder is plain now: its cipher goes at once, so that nothing
    // written into it from now on is encrypted with a key no marker opens.
    if (wasUnlocked) server.delEncryptedPath(mountPath(), path);
    synchronizedOn(encryptorPathMap, [&] { dropFolderCryptState(path); });
    server.delLockedPath(mountPath(), path);
  } else if (!report.left.empty() || report.cancelled) {
    if (wasUnlocked) server.delEncryptedPath(mountPath(), path);
    synchronizedOn(encryptorPathMap, [&] { markFolderLocked(path); });
    server.addLockedPath(mountPath(), path);
    if (!report.left.empty()) tellWhatIsLeft(*this, path, report.left);
  }
  appDelegate().showNotification(
      Localizer::localizedStringForKey("decrypt_notif_title"),
      localizedFormat("decrypt_notif_detail", {std::to_string(report.converted), folderDisplayName(*this, path)}));
  return report;
}

}  // namespace korimo

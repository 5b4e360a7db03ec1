#include "encryption/EncryptionStart.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "engine/baseConnection.h"
#include "engine/CacheConstants.h"
#include "engine/cache/cacheObj.h"
#include "engine/crypt/CryptJobSupport.h"
#include "engine/PathBadges.h"
#include "foundation/FileAttributes.h"
#include "foundation/FolderContent.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/OperationQueue.h"
#include "foundation/Constants.h"
#include "foundation/PathHelpers.h"

namespace korimo {

namespace {

namespace fs = std::filesystem;

void removeLocalFile(const std::shared_ptr<cacheObj>& entry) {
  std::error_code ignored;
  fs::remove(entry->localUrl(), ignored);
}

// Whether the new password may take over the marker of `folder`: it must
// open it, and a names-encrypted folder needs the new folder to encrypt
// names too. The saved password of that folder is not touched.
bool takesOver(baseConnection& c, const std::string& folder, const EncryptionChoices& choices) {
  FolderKey key = c.testFolderPassword(folder, choices.password);
  return key && (!key.namesEncrypted || choices.encryptNames);
}

enum class ScanResult { clear, refused, failed, suffixNames };

// Whether a file's name ends in one of the suffixes the stored names of
// encrypted files take: once the folder is encrypted it could not be told
// from an encrypted file, and the encrypted form of another file could take
// its name.
bool hasEncryptedSuffix(const std::string& name) {
  const std::string ext = pathExtension(name);
  return ext == encryptedFileExtension || ext == encryptedNameFileExtension;
}

// Whether `path` lies at or below one of `folders`.
bool insideAny(const std::vector<fs::path>& folders, const fs::path& path) {
  for (const fs::path& folder : folders) {
    auto mismatch = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    if (mismatch.first == folder.end()) return true;
  }
  return false;
}

// The start's hold on its folder: no other start or job runs in it, inside
// it or around it until this is released: by the sequence right before it
// tells the window how it ended (so that the next start the user makes is
// not refused), at the latest when the last copy goes.
class JobHold {
 public:
  JobHold(std::shared_ptr<baseConnection> connection, std::string folder)
      : connection_(std::move(connection)), folder_(std::move(folder)) {}
  ~JobHold() { release(); }
  JobHold(const JobHold&) = delete;
  JobHold& operator=(const JobHold&) = delete;
  void release() {
    if (!released_.exchange(true)) connection_->releaseCryptJob(folder_);
  }

 private:
  const std::shared_ptr<baseConnection> connection_;
  const std::string folder_;
  std::atomic<bool> released_{false};
};

std::shared_ptr<JobHold> holdFolder(const std::shared_ptr<baseConnection>& c, const std::string& folder) {
  if (!c->reserveCryptJob(folder)) return nullptr;
  return std::make_shared<JobHold>(c, folder);
}

enum class Enclosing { none, encrypted, unreadable };

// Whether a folder around `folder` is encrypted: registered (unlocked or
// locked), or holding a marker on the service now (asked afresh: after a
// restart nothing is registered yet, and a cached listing may predate the
// marker). A new marker inside an encrypted folder would open its files
// with another key.
Enclosing enclosingEncryption(baseConnection& c, const std::string& folder) {
  if (folder == "/") return Enclosing::none;
  for (const std::string& registered : c.registeredCryptFolders()) {
    if (registered != folder && (registered == "/" || folder.starts_with(registered + "/"))) {
      return Enclosing::encrypted;
    }
  }
  std::vector<std::string> around{"/"};
  for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
    around.push_back(folder.substr(0, slash));
  }
  for (const std::string& outer : around) {
    auto listing = freshFolderListing(c, outer);
    if (!listing) {
      writeLog("failed load list for " + outer + " with error : " + listing.error().localizedDescription());
      return Enclosing::unreadable;
    }
    if (listing.value()->entry(encryptedFolderMarkerName)) {
      writeLog("not encrypting " + folder + ": " + outer + " is encrypted");
      return Enclosing::encrypted;
    }
  }
  return Enclosing::none;
}

// Removes the marker a failed start stored (or may have stored: an upload
// whose answer did not come may have arrived) into a folder that had none,
// so that nothing of the start stays on the service; and forgets what the
// start registered for the folder. Answers whether the marker is gone.
bool withdrawMarker(baseConnection& c, const std::string& folder) {
  const std::string remote = appendingPathComponent(folder, encryptedFolderMarkerName);
  Status removed = c.remoteRemoveItem(remote);
  if (!removed) {
    auto listing = freshFolderListing(c, folder);
    if (!listing || listing.value()->entry(encryptedFolderMarkerName)) {
      writeLog("failed remove " + remote + " with error " + removed.error().localizedDescription());
      return false;
    }
  }
  c.invalidateRemovedItem(remote);
  c.dropCachedFileWithUpload(remote);
  const bool registered = synchronizedOn(c.encryptorPathMap, [&] {
    const bool known = c.lockedPaths.count(folder) > 0 || c.encryptorPathMap.entries.count(folder) > 0 ||
                       c.nencryptorPathMap.entries.count(folder) > 0;
    c.dropFolderCryptState(folder);
    return known;
  });
  if (registered) {
    pathBadges().delEncryptedPath(c.mountPath(), folder);
    pathBadges().delLockedPath(c.mountPath(), folder);
  }
  return true;
}

// The end of the marker's upload (on the upload worker): lock, unlock with
// the new password, clear nested encryption, save the password when asked,
// then the job unless only new files are to be encrypted. A failure before
// the job takes back a marker the folder did not have before.
void markerUploaded(const std::shared_ptr<baseConnection>& connection, const std::string& folder, bool hadMarker,
                    const std::optional<Error>& error, const EncryptionChoices& choices,
                    const std::shared_ptr<EncryptionStartClient>& client, JobHold& hold) {
  auto withdraw = [&] {
    if (!hadMarker && !withdrawMarker(*connection, folder)) {
      writeLog("the marker of the failed start stays in " + folder);
    }
    hold.release();
  };
  if (error) {
    writeLog("upload of the marker of " + folder + " failed: " + error->localizedDescription());
    // A marker another client stored since the folder was found without
    // one is theirs: it stays.
    if (error->isPosix() && error->code == EEXIST) {
      hold.release();
    } else {
      withdraw();
    }
    client->encryptionFailed(localizedFormat("encrypt_marker_not_stored", {error->localizedDescription()}));
    return;
  }
  connection->lockFolder(folder);
  // Unlocked before the encrypted folders inside lose their markers: a
  // start that fails here takes its marker back and leaves them as they
  // were, each still with the marker that opens its files.
  if (!connection->unlockFolder(folder, choices.password)) {
    withdraw();
    client->encryptionFailed(Localizer::localizedStringForKey("dropbox-unknown-error"));
    return;
  }
  connection->clearNestedEncryption(folder);
  if (choices.saveToKeychain) connection->setSavedFolderPassword(folder, choices.password);
  if (choices.encryptOnlyNew) {
    hold.release();
    client->closeMainWindow();
    return;
  }
  client->showProgressWindow();
  CryptJobReport report =
      connection->encryptFolder(folder, choices.encryptNames,
                                [client](std::int64_t done, std::int64_t total, std::int64_t number,
                                         std::int64_t count, const std::string& name) {
                                  return client->jobProgress(done, total, number, count, name);
                                });
  if (report.refused) {
    // Nothing was converted. The marker stays: the encrypted folders inside
    // have given theirs up to it (the same key opens their files).
    hold.release();
    const std::string reason = Localizer::localizedStringForKey(
        connection->cryptJobNear(folder) ? "encrypt_folder_busy" : "dropbox-unknown-error");
    client->closeProgressWindow(localizedFormat("ecryption_failed_detail", {folderDisplayName(*connection, folder), reason}));
    return;
  }
  hold.release();
  client->closeProgressWindow(report.cancelled ? std::string() : report.failure);
}

// The marker's upload as an operation of the upload queue; it also runs
// when the queue was stopped before it started, to say so.
class MarkerUpload : public Operation {
 public:
  explicit MarkerUpload(std::function<void(bool cancelled)> body) : body_(std::move(body)) {}

 protected:
  void main() override {
    if (body_) body_(isCancelled());
    body_ = nullptr;
  }

 private:
  std::function<void(bool)> body_;
};

// Walks every level below the folder on the mounted volume for folders
// holding a marker; answers the full path of the first refused one. Files
// outside those folders whose names end in an encrypted suffix refuse the
// start too (the folder is looked at with no marker, or unlocked): `refused`
// then lists their names (the first three).
ScanResult scanSubfolders(baseConnection& c, const std::string& mount, const std::string& folder,
                          const EncryptionChoices& choices, std::string& refused) {
  const fs::path root = folder == "/" ? fs::path(mount) : fs::path(mount + folder);
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return ScanResult::failed;
  std::vector<fs::path> marked;
  std::vector<std::string> suffixNamed;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return ScanResult::failed;
    std::error_code entryError;
    // Links are not followed: they may lead off the volume.
    if (it->is_symlink(entryError) || entryError) continue;
    if (!it->is_directory(entryError)) {
      const std::string name = it->path().filename().string();
      if (hasEncryptedSuffix(name) && !insideAny(marked, it->path())) suffixNamed.push_back(name);
      continue;
    }
    if (!fs::exists(it->path() / encryptedFolderMarkerName, entryError)) continue;
    marked.push_back(it->path());
    const std::string full = it->path().string();
    std::string relative = full.substr(std::min(full.size(), mount.size()));
    if (relative.empty()) relative = "/";
    if (!takesOver(c, relative, choices)) {
      refused = full;
      return ScanResult::refused;
    }
  }
  if (ec) return ScanResult::failed;
  if (suffixNamed.empty()) return ScanResult::clear;
  std::sort(suffixNamed.begin(), suffixNamed.end());
  refused = notificationNameList(suffixNamed);
  return ScanResult::suffixNames;
}

}  // namespace

Result<std::shared_ptr<cacheObj>> writeNewMarker(const std::shared_ptr<baseConnection>& connection,
                                                 const std::string& password, bool encryptNames,
                                                 const std::string& hint) {
  if (password.size() > static_cast<std::size_t>(maxFolderPasswordLength)) return posixError(EINVAL);
  auto entry = cacheObj::make(connection, true);
  auto bytes = baseConnection::makeMarkerData(password, encryptNames, hint);
  if (!bytes) return posixError(EINVAL);
  std::ofstream out(entry->localUrl(), std::ios::binary | std::ios::trunc);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  out.close();
  if (!out) {
    removeLocalFile(entry);
    return posixError(EIO);
  }
  return entry;
}

namespace {

// Ends a start refused before its marker was stored: the marker's local
// file goes, the folder is given back, and the client hears `reason`.
void refuseStart(const std::shared_ptr<cacheObj>& marker, const std::shared_ptr<JobHold>& hold,
                 const std::shared_ptr<EncryptionStartClient>& client, const std::string& reason) {
  removeLocalFile(marker);
  if (hold) hold->release();
  client->encryptionFailed(reason);
}

// The text key of the reason why nothing may be encrypted in `folder` now
// (a job or a start holds it or a folder around or inside it, or a folder
// around it is encrypted or cannot be read); null when it may. Takes the
// folder into `hold` on the way.
const char* whyNotHere(const std::shared_ptr<baseConnection>& connection, const std::string& folder,
                       std::shared_ptr<JobHold>& hold) {
  // Whatever route the request came by: never over a job (or a start) in
  // the folder, inside it or around it.
  hold = holdFolder(connection, folder);
  if (!hold) {
    writeLog("not encrypting " + folder + ": a folder job runs in or around it");
    return "encrypt_folder_busy";
  }
  switch (enclosingEncryption(*connection, folder)) {
    case Enclosing::encrypted: return "encrypt_inside_encrypted_folder";
    case Enclosing::unreadable: return "encrypt_folder_unreadable";
    case Enclosing::none: break;
  }
  return nullptr;
}

// The checks of the folder itself and of what it holds on the volume: its
// own marker (an encryption that was interrupted, say) is replaced only by
// one the same key opens, since a new key would leave the files already
// encrypted with no marker that opens them; so are the markers of folders
// inside it; and in a folder without a marker no name may end in an
// encrypted suffix, nor in one with a marker as it shows unlocked. A
// refusal is told to `client` here. Answers whether the
// folder had a marker of its own; none when the start was refused.
std::optional<bool> checkFolderForStart(const std::shared_ptr<baseConnection>& connection, const std::string& folder,
                                        const std::shared_ptr<cacheObj>& marker, const EncryptionChoices& choices,
                                        const std::shared_ptr<EncryptionStartClient>& client,
                                        const std::shared_ptr<JobHold>& hold) {
  const auto mount = connection->mountPath();
  // A folder whose listing cannot be read may hold such a marker: no start
  // then. Asked afresh, since another client may have put one there.
  auto listing = freshFolderListing(*connection, folder);
  if (!listing) {
    writeLog("failed load list for " + folder + " with error : " + listing.error().localizedDescription());
    refuseStart(marker, hold, client, Localizer::localizedStringForKey("encrypt_folder_unreadable"));
    return std::nullopt;
  }
  const bool hadMarker = listing.value()->entry(encryptedFolderMarkerName) != nullptr;
  std::string refused;
  ScanResult scan = ScanResult::clear;
  // Opened only to look at its names, and locked again right after: the
  // start opens it itself once its marker is stored.
  bool openedForScan = false;
  if (hadMarker && !takesOver(*connection, folder, choices)) {
    refused = mount ? (folder == "/" ? *mount : *mount + folder) : folder;
    scan = ScanResult::refused;
  } else if (mount) {
    // A folder with a marker is looked at unlocked, as the job will see it:
    // there a name with an encrypted suffix is never the stored form of
    // another item (those show decoded), but a plain file the job would
    // take for an encrypted one.
    if (hadMarker && !connection->isInEncryptedFolder(folder, true) &&
        !connection->isInNameEncryptedFolder(folder, true)) {
      openedForScan = connection->unlockFolder(folder, choices.password);
      if (!openedForScan) scan = ScanResult::failed;
    }
    if (scan == ScanResult::clear) scan = scanSubfolders(*connection, *mount, folder, choices, refused);
  }
  if (openedForScan) connection->lockFolder(folder);
  switch (scan) {
    case ScanResult::suffixNames:
      writeLog("not encrypting " + folder + ": names end in an encrypted suffix (" + refused + ")");
      refuseStart(marker, hold, client, localizedFormat("encrypt_suffix_names", {refused}));
      return std::nullopt;
    case ScanResult::refused:
      removeLocalFile(marker);
      hold->release();
      client->refuseEncryptedFolder(refused);
      return std::nullopt;
    case ScanResult::failed:
      writeLog("not encrypting " + folder + ": its folders could not be read on the volume");
      refuseStart(marker, hold, client, Localizer::localizedStringForKey("encrypt_scan_failed"));
      return std::nullopt;
    case ScanResult::clear:
      break;
  }
  if (mount && !connection->isMounted()) {
    refuseStart(marker, hold, client, Localizer::localizedStringForKey("encrypt_volume_gone"));
    return std::nullopt;
  }
  return hadMarker;
}

// Stores the marker's local file as the folder's marker. Into a folder
// found without a marker, the new one goes only while there still is none:
// one another client stored since opens files encrypted with its key.
// Answers the upload's error, if any.
std::optional<Error> storeMarker(baseConnection& c, const std::string& folder, const std::shared_ptr<cacheObj>& marker,
                                 bool hadMarker) {
  const std::string remote = appendingPathComponent(folder, encryptedFolderMarkerName);
  auto put = hadMarker ? c.remoteUpload(marker->localUrl(), remote, nullptr)
                       : c.remoteUploadIfAbsent(marker->localUrl(), remote, nullptr);
  if (!put) return put.error();
  std::shared_ptr<fileAttributes> answered = put.value();
  if (!answered) {
    std::error_code sizeError;
    FileAttributeDict d;
    d.type = FileType::regular;
    d.size = fs::file_size(marker->localUrl(), sizeError);
    answered = std::make_shared<abstractFileAttributes>(d);
  }
  c.invalidateChangedItem(remote, answered);
  // A copy of an earlier marker must not answer the reads that follow.
  c.dropCachedFileWithUpload(remote);
  return std::nullopt;
}

}  // namespace

void prepareEncryption(const std::shared_ptr<baseConnection>& connection, const std::string& folder,
                       const std::shared_ptr<cacheObj>& marker, const EncryptionChoices& choices,
                       const std::shared_ptr<EncryptionStartClient>& client) {
  std::shared_ptr<JobHold> hold;
  if (const char* reason = whyNotHere(connection, folder, hold)) {
    refuseStart(marker, hold, client, Localizer::localizedStringForKey(reason));
    return;
  }
  const std::optional<bool> hadMarker = checkFolderForStart(connection, folder, marker, choices, client, hold);
  if (!hadMarker) return;

  std::weak_ptr<baseConnection> weak = connection;
  connection->uploadQueue->addOperation(std::make_shared<MarkerUpload>(
      [weak, folder, marker, choices, client, hold, hadMarker = *hadMarker](bool cancelled) {
        auto c = weak.lock();
        if (!c || cancelled) {
          // The queue was stopped (the volume goes away): nothing was
          // uploaded, and the window must not stay locked.
          refuseStart(marker, hold, client, Localizer::localizedStringForKey("encrypt_volume_gone"));
          return;
        }
        const std::optional<Error> error = storeMarker(*c, folder, marker, hadMarker);
        removeLocalFile(marker);
        markerUploaded(c, folder, hadMarker, error, choices, client, *hold);
      }));
}

}  // namespace korimo

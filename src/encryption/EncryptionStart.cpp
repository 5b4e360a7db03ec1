#include "encryption/EncryptionStart.h"

#include <filesystem>
#include <fstream>

#include "engine/baseConnection.h"
#include "engine/CacheConstants.h"
#include "engine/cacheObj.h"
#include "foundation/FileAttributes.h"
#include "foundation/FolderContent.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/OperationQueue.h"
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

enum class ScanResult { clear, refused, failed };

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
// holding a marker; answers the full path of the first refused one.
ScanResult scanSubfolders(baseConnection& c, const std::string& mount, const std::string& folder,
                          const EncryptionChoices& choices, std::string& refused) {
  const fs::path root = folder == "/" ? fs::path(mount) : fs::path(mount + folder);
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return ScanResult::failed;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return ScanResult::failed;
    std::error_code entryError;
    // Links are not followed: they may lead off the volume.
    if (it->is_symlink(entryError) || !it->is_directory(entryError) || entryError) continue;
    if (!fs::exists(it->path() / encryptedFolderMarkerName, entryError)) continue;
    const std::string full = it->path().string();
    std::string relative = full.substr(std::min(full.size(), mount.size()));
    if (relative.empty()) relative = "/";
    if (!takesOver(c, relative, choices)) {
      refused = full;
      return ScanResult::refused;
    }
  }
  return ec ? ScanResult::failed : ScanResult::clear;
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

void prepareEncryption(const std::shared_ptr<baseConnection>& connection, const std::string& folder,
                       const std::shared_ptr<cacheObj>& marker, const EncryptionChoices& choices,
                       const std::shared_ptr<EncryptionStartClient>& client) {
  const auto mount = connection->mountPath();
  // The folder's own marker (an encryption that was interrupted, say) is
  // replaced only by one the same key opens: a new key would leave the
  // files already encrypted with no marker that opens them. A folder whose
  // listing cannot be read may hold such a marker: no start then.
  auto listing = connection->loadFolderContentWithTimeout(folder);
  if (!listing) {
    writeLog("failed load list for " + folder + " with error : " + listing.error().localizedDescription());
    removeLocalFile(marker);
    client->encryptionFailed(Localizer::localizedStringForKey("encrypt_folder_unreadable"));
    return;
  }
  std::string refused;
  ScanResult scan = ScanResult::clear;
  if (listing.value()->entry(encryptedFolderMarkerName) && !takesOver(*connection, folder, choices)) {
    refused = mount ? (folder == "/" ? *mount : *mount + folder) : folder;
    scan = ScanResult::refused;
  } else if (mount) {
    scan = scanSubfolders(*connection, *mount, folder, choices, refused);
    if (scan == ScanResult::clear && !connection->isMounted()) scan = ScanResult::failed;
  }
  if (scan == ScanResult::refused) {
    removeLocalFile(marker);
    client->refuseEncryptedFolder(refused);
    return;
  }
  if (scan == ScanResult::failed) {
    removeLocalFile(marker);
    client->closeMainWindow();
    return;
  }

  std::weak_ptr<baseConnection> weak = connection;
  connection->uploadQueue->addOperation(std::make_shared<MarkerUpload>([weak, folder, marker, choices,
                                                                        client](bool cancelled) {
    auto c = weak.lock();
    if (!c || cancelled) {
      // The queue was stopped (the volume goes away): nothing was uploaded,
      // and the window must not stay locked.
      removeLocalFile(marker);
      client->encryptionFailed("file not found.");
      return;
    }
    const std::string remote = appendingPathComponent(folder, encryptedFolderMarkerName);
    auto put = c->remoteUpload(marker->localUrl(), remote, nullptr);
    std::optional<Error> error;
    if (put) {
      std::shared_ptr<fileAttributes> answered = put.value();
      if (!answered) {
        std::error_code sizeError;
        FileAttributeDict d;
        d.type = FileType::regular;
        d.size = fs::file_size(marker->localUrl(), sizeError);
        answered = std::make_shared<abstractFileAttributes>(d);
      }
      c->invalidateChangedItem(remote, answered);
      // A copy of an earlier marker must not answer the reads that follow.
      c->dropCachedFileWithUpload(remote);
    } else {
      error = put.error();
    }
    removeLocalFile(marker);
    markerUploaded(c, folder, error, choices, client);
  }));
}

void markerUploaded(const std::shared_ptr<baseConnection>& connection, const std::string& folder,
                    const std::optional<Error>& error, const EncryptionChoices& choices,
                    const std::shared_ptr<EncryptionStartClient>& client) {
  if (error) {
    writeLog("upload of the marker of " + folder + " failed: " + error->localizedDescription());
    client->encryptionFailed("file not found.");
    return;
  }
  connection->lockFolder(folder);
  connection->clearNestedEncryption(folder);
  if (!connection->unlockFolder(folder, choices.password)) {
    client->encryptionFailed(Localizer::localizedStringForKey("dropbox-unknown-error"));
    return;
  }
  if (choices.saveToKeychain) connection->setSavedFolderPassword(folder, choices.password);
  if (choices.encryptOnlyNew) {
    client->closeMainWindow();
    return;
  }
  client->showProgressWindow();
  connection->encryptFolder(folder, choices.encryptNames,
                            [client](std::int64_t done, std::int64_t total, std::int64_t number,
                                     std::int64_t count, const std::string& name) {
                              return client->jobProgress(done, total, number, count, name);
                            });
  client->closeProgressWindow();
}

}  // namespace korimo

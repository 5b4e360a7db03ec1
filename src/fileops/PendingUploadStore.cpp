// The pending-upload records: one per written file not uploaded yet, kept in
// the settings store under "<connection class>.uploads" as an object from the
// local data file's path to {"path", "epath"?, "options"}. Every change is
// saved at once, so a crash or kill loses no record.
//
// Lock: every read-modify-write of the entry runs under the settings
// object's monitor; the entry's own lock is taken only through its accessors
// and never across the settings update.
#include "fileops/PendingUploadStore.h"

#include <sys/stat.h>

#include <cctype>

#include "engine/AppDelegateServices.h"
#include "engine/baseConnection.h"
#include "engine/cacheObj.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "foundation/UserDefaults.h"

namespace korimo {

namespace {

using json = nlohmann::json;

std::string pendingUploadsKey(const std::string& className) { return className + ".uploads"; }

json currentRecords(UserDefaults& defaults, const std::string& key) {
  std::optional<json> value = defaults.objectForKey(key);
  if (!value || !value->is_object()) return json::object();
  return *value;
}

void removeRecord(const std::string& className, const std::string& localPath) {
  UserDefaults& defaults = standardUserDefaults();
  synchronizedOn(defaults, [&] {
    const std::string key = pendingUploadsKey(className);
    json records = currentRecords(defaults, key);
    if (!records.contains(localPath)) return;
    records.erase(localPath);
    defaults.setObject(records, key);
    (void)defaults.synchronize();
  });
}

bool isUUIDName(const std::string& name) {
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A UUID-named file directly inside the uploads folder.
bool isUploadFilePath(const std::string& path) {
  const std::string folder = withoutTrailingSlash(appDelegate().uploadsFolderPath());
  return !path.empty() && path.front() == '/' && withoutTrailingSlash(deletingLastPathComponent(path)) == folder &&
         isUUIDName(lastPathComponent(path));
}

}  // namespace

bool cacheObj::isInUploadsFolder() {
  const std::string folder = withoutTrailingSlash(appDelegate().uploadsFolderPath());
  return withoutTrailingSlash(deletingLastPathComponent(localUrl())) == folder;
}

void cacheObj::adoptLocalFile(const std::string& path) {
  synchronizedOn(*this, [&] { localUrl_ = path; });
}

void cacheObj::storeUpload(const std::shared_ptr<baseConnection>& connection, const std::string& path) {
  debugLog(path, "storeUpload(_:path:)");
  const cacheObjState current = state();
  if (current != cacheObjState::uploadInProgress && current != cacheObjState::uploadError &&
      current != cacheObjState::writeInProgress) {
    return;
  }
  if (!connection) return;
  json record = json::object();
  record["path"] = path;
  if (auto epath = encryptedPath()) record["epath"] = *epath;
  const ConnectionOptions options = connection->options();
  record["options"] = options.is_null() ? json::object() : options;
  const std::string file = localUrl();
  UserDefaults& defaults = standardUserDefaults();
  synchronizedOn(defaults, [&] {
    const std::string key = pendingUploadsKey(connection->className());
    json records = currentRecords(defaults, key);
    records[file] = record;
    defaults.setObject(records, key);
    (void)defaults.synchronize();
  });
}

void cacheObj::removeUpload(const std::shared_ptr<baseConnection>& connection) {
  debugLog(unencryptedPath().value_or(""), "removeUpload");
  if (!connection) return;
  removeRecord(connection->className(), localUrl());
}

void cacheObj::dropStoredUpload(const std::string& className, const std::string& localPath) {
  removeRecord(className, localPath);
}

std::optional<nlohmann::json> cacheObj::loadPendingUploads(const std::string& className) {
  std::optional<json> value = standardUserDefaults().objectForKey(pendingUploadsKey(className));
  if (!value || !value->is_object()) return std::nullopt;
  json kept = json::object();
  for (const auto& [file, record] : value->items()) {
    if (record.is_object()) kept[file] = record;
  }
  return kept;
}

Status cacheObj::restoreUpload(const std::shared_ptr<baseConnection>& connection, const std::string& localPath,
                               const std::string& remotePath,
                               const std::optional<std::string>& remotePathEncrypted) {
  if (!connection) return posixError(EINVAL);
  // Only files this program wrote there are trusted: a record naming any
  // other file is never uploaded (nor later deleted) through the cache.
  if (!isUploadFilePath(localPath)) return posixError(EINVAL);
  struct stat st {};
  if (::stat(localPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return posixError(ENOENT);

  // A new write entry pointed at the stored file: writeInProgress, retry
  // count 0, local dates, last access now. The file already lies in the
  // uploads folder, so nothing moves.
  std::shared_ptr<cacheObj> entry = make(connection, true);
  entry->adoptLocalFile(localPath);
  entry->setUseLocalFileDate(true);
  entry->setUploadRetryCnt(0);
  entry->setLastAccess(Clock::shared().now());
  enum class Placed { placed, already, superseded };
  const Placed placed = synchronizedOn(connection->cachedFiles, [&] {
    auto found = connection->cachedFiles.entries.find(remotePath);
    if (found != connection->cachedFiles.entries.end() && found->second) {
      if (found->second->localUrl() == localPath) return Placed::already;
      switch (found->second->state()) {
        case cacheObjState::writeInProgress:
        case cacheObjState::uploadInProgress:
        case cacheObjState::uploadError:
          // Written again in this run (a volume mounted before the restore
          // ran): that newer content wins; the stored file must not
          // overwrite it now or at a later start.
          return Placed::superseded;
        case cacheObjState::none:
        case cacheObjState::downloadInProgress:
          break;
      }
    }
    entry->setUnencryptedPath(remotePath);
    entry->setEncryptedPath(remotePathEncrypted);
    connection->cachedFiles.entries[remotePath] = entry;
    return Placed::placed;
  });
  if (placed == Placed::already) return {};
  if (placed == Placed::superseded) {
    writeLog("pending upload of " + remotePath + " superseded by a newer write; the stored copy is dropped");
    entry->setState(cacheObjState::none);  // its file goes with it
    dropStoredUpload(connection->className(), localPath);
    return posixError(EEXIST);
  }
  debugLog("remotePath : " + remotePath + " (" + connection->className() + ")",
           "restoreUpload(_:localPath:remotePath:remotePathEncrypted:)");
  connection->waitingUploads.set(remotePath, Clock::shared().now());
  return {};
}

std::size_t restorePendingUploads(const std::shared_ptr<baseConnection>& connection) {
  if (!connection) return 0;
  std::optional<json> records = cacheObj::loadPendingUploads(connection->className());
  if (!records) return 0;
  const ConnectionOptions options = connection->options();
  const json ownOptions = options.is_null() ? json::object() : options;
  std::size_t restored = 0;
  for (const auto& [file, record] : records->items()) {
    if (!record.contains("options") || record["options"] != ownOptions) continue;
    if (!record.contains("path") || !record["path"].is_string()) continue;
    std::string remote = record["path"].get<std::string>();
    if (record.contains("realname") && record["realname"].is_string()) {
      remote = appendingPathComponent(deletingLastPathComponent(remote), record["realname"].get<std::string>());
    }
    std::optional<std::string> epath;
    if (record.contains("epath") && record["epath"].is_string()) epath = record["epath"].get<std::string>();
    if (!isUploadFilePath(file)) {
      writeLog("pending upload skipped, not an upload file: " + file);
      continue;
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      writeLog("drop lost upload " + remote);
      cacheObj::dropStoredUpload(connection->className(), file);
      continue;
    }
    if (cacheObj::restoreUpload(connection, file, remote, epath)) ++restored;
  }
  return restored;
}

}  // namespace korimo

// The pending-upload records: one per written file not uploaded yet, kept in
// the record file beside the data file (UploadRecordFile.h) and again in the
// settings store under "<connection class>.uploads" as an object from the
// local data file's path to {"path", "epath"?, "options"}. The record file is
// written (and flushed) or removed at once, so a crash or kill loses no
// record; the settings' copy changes in memory at once and reaches the disk
// with the next save, at most a moment later (one save carries the changes
// of many files, instead of a rewrite of the whole settings file for each).
// A copy that lags on disk is set right at the next start from the record
// files. Only a record whose file could not be written is saved at once in
// the settings.
//
// Lock: every read-modify-write of the entry and of a record file runs under
// the settings object's monitor; the entry's own lock is taken only through
// its accessors and never across the settings update. No network request
// runs under the monitor. `rebuildOnceMu` makes the start's rebuild run once
// per folder and holds later callers until it ended; it is taken before the
// settings monitor, never under it.
#include "engine/uploads/PendingUploadStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "engine/AppDelegateServices.h"
#include "engine/baseConnection.h"
#include "engine/moves/MoveJournal.h"
#include "engine/cache/cacheObj.h"
#include "engine/uploads/DurableUploads.h"
#include "engine/uploads/KeptUploadsNotice.h"
#include "engine/uploads/UploadRecordFile.h"
#include "foundation/DispatchQueue.h"
#include "foundation/Log.h"
#include "foundation/OwnFile.h"
#include "foundation/PathHelpers.h"
#include "foundation/RankedMutex.h"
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

// Removes the record file of `localPath` unless it belongs to another class.
void removeRecordFile(const std::string& className, const std::string& localPath) {
  const uploadrecord::Read file = uploadrecord::read(localPath);
  if (file.state == uploadrecord::State::missing) return;
  if (file.state == uploadrecord::State::readable && file.record["class"] != className) return;
  uploadrecord::remove(localPath);
}

// How long changes of the settings' copy of the records may wait to be
// saved together.
constexpr std::chrono::milliseconds recordsSaveDelay{250};

// Set while changes of the settings' copy wait for their save.
std::atomic<bool> recordsSaveScheduled{false};

// Saves the settings once, a moment after the first of the changes that
// wait for it.
void saveRecordsSoon() {
  if (recordsSaveScheduled.exchange(true)) return;
  static const std::shared_ptr<SerialQueue> queue = SerialQueue::make("pending-upload records save");
  queue->asyncAfter(recordsSaveDelay, [] {
    if (recordsSaveScheduled.exchange(false)) (void)standardUserDefaults().synchronize();
  });
}

void removeRecord(const std::string& className, const std::string& localPath) {
  UserDefaults& defaults = standardUserDefaults();
  synchronizedOn(defaults, [&] {
    removeRecordFile(className, localPath);
    // One entry changes in place: the cost of a change does not grow with
    // the number of pending uploads.
    if (defaults.setEntryUnsaved(nullptr, localPath, pendingUploadsKey(className))) saveRecordsSoon();
  });
}

// Changes the "multipart" list of the record file of `localPath` (the
// monitor held); a file without a readable record is left alone, so a record
// removed meanwhile never comes back.
void changeMultipartList(const std::string& localPath, const std::function<void(json&)>& change) {
  uploadrecord::Read file = uploadrecord::read(localPath);
  if (file.state != uploadrecord::State::readable) return;
  json& list = file.record["multipart"];
  if (!list.is_array()) list = json::array();
  const json before = list;
  change(list);
  if (list != before) (void)uploadrecord::write(localPath, file.record);
}

// The modification time of `path`; none when it cannot be read.
std::optional<struct timespec> modificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// Whether the file `a` was written after the file `b` (one that cannot be
// looked at counts as older).
bool modifiedLater(const std::string& a, const std::string& b) {
  const auto ta = modificationTime(a);
  const auto tb = modificationTime(b);
  return ta && (!tb || earlier(*tb, *ta));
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

// The names in `folder`, or nothing when it cannot be listed.
std::optional<std::vector<std::string>> folderEntryNames(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::nullopt;
  return names;
}

// Every class's entry as stored: class name -> entry.
std::map<std::string, json> storedEntriesByClass(UserDefaults& defaults) {
  std::map<std::string, json> entries;
  const std::string suffix = ".uploads";
  const json all = defaults.dictionaryRepresentation();
  for (const auto& [key, value] : all.items()) {
    if (key.size() >= suffix.size() && key.ends_with(suffix)) {
      entries[key.substr(0, key.size() - suffix.size())] = value;
    }
  }
  return entries;
}

// The class and settings record that name `file`, if any.
std::optional<std::pair<std::string, json>> settingsRecordOf(const std::map<std::string, json>& entries,
                                                             const std::string& file) {
  for (const auto& [className, entry] : entries) {
    if (!entry.is_object()) continue;
    auto found = entry.find(file);
    if (found != entry.end() && found->is_object() && found->contains("path") && (*found)["path"].is_string()) {
      return std::make_pair(className, *found);
    }
  }
  return std::nullopt;
}

// Whether `name` in the uploads folder is a record file rather than an
// upload: a record write that never finished goes, and so does a record file
// whose upload file is gone.
bool removedRecordLeftover(const std::string& folder, const std::string& name) {
  if (uploadrecord::isTemporaryName(name)) {
    ::unlink((folder + "/" + name).c_str());  // a record write that never finished
    return true;
  }
  if (auto owner = uploadrecord::uploadFileOf(name)) {
    const std::string ownerPath = folder + "/" + *owner;
    struct stat st {};
    if (::lstat(ownerPath.c_str(), &st) != 0 && errno == ENOENT) uploadrecord::remove(ownerPath);
    return true;
  }
  return false;
}

// Takes the readable record file of the upload file `path` into its class's
// entry in `entries`, naming the class in `changed` when the entry changes.
void takeRecordFromFile(const std::string& path, const json& record, std::map<std::string, json>& entries,
                        std::set<std::string>& changed) {
  const std::string className = record["class"].get<std::string>();
  json& entry = entries[className];
  if (!entry.is_object()) {
    if (!entry.is_null()) {
      writeLog("the pending-upload records of " + className +
               " were damaged; they are rebuilt from the uploads folder");
    }
    entry = json::object();
  }
  const json fromFile = uploadrecord::settingsRecord(record);
  if (entry.contains(path) && entry[path].is_object()) {
    // The file beside the upload is written at once, the settings'
    // copy a moment later: after a kill the file may be the newer
    // (a rename of the pending file, say), and it holds.
    json stored = entry[path];
    const bool rebuilt = stored.value("rebuilt", false);
    stored.erase("rebuilt");
    if (stored == fromFile) return;
    entry[path] = fromFile;
    if (rebuilt) entry[path]["rebuilt"] = true;
    changed.insert(className);
    writeLog("pending upload record taken from its file: " + record["path"].get<std::string>() + " (" + path + ")");
    return;
  }
  entry[path] = fromFile;
  entry[path]["rebuilt"] = true;  // its saved connection may be lost too
  changed.insert(className);
  writeLog("pending upload record rebuilt: " + record["path"].get<std::string>() + " (" + path + ")");
}

// Brings the two copies of the record of the upload file `path` together:
// the record file wins over the settings; a record only the settings hold
// gets its record file back; a file whose record cannot be read is kept and
// named in `unreadable`.
void reconcileRecordsOf(const std::string& path, std::map<std::string, json>& entries, std::set<std::string>& changed,
                        std::vector<std::string>& unreadable) {
  const uploadrecord::Read file = uploadrecord::read(path);
  if (file.state == uploadrecord::State::readable) {
    takeRecordFromFile(path, file.record, entries, changed);
    return;
  }
  if (auto recorded = settingsRecordOf(entries, path)) {
    // A record the settings hold and the folder does not (yet).
    json copy = recorded->second;
    copy["class"] = recorded->first;
    (void)uploadrecord::write(path, copy);
    return;
  }
  if (file.state == uploadrecord::State::unreadable) {
    writeLog("pending upload kept, its record cannot be read: " + path);
    unreadable.push_back(path);
  }
}

}  // namespace

bool cacheObj::isInUploadsFolder() {
  const std::string folder = withoutTrailingSlash(appDelegate().uploadsFolderPath());
  return withoutTrailingSlash(deletingLastPathComponent(localUrl())) == folder;
}

void cacheObj::adoptLocalFile(const std::string& path) {
  synchronizedOn(*this, [&] { localUrl_ = path; });
}

bool cacheObj::uploadRecorded() {
  return synchronizedOn(*this, [&] { return _uploadRecorded; });
}

Status cacheObj::storeUpload(const std::shared_ptr<baseConnection>& connection, const std::string& path) {
  debugLog(path, "storeUpload(_:path:)");
  const cacheObjState current = state();
  if (current != cacheObjState::uploadInProgress && current != cacheObjState::uploadError &&
      current != cacheObjState::writeInProgress) {
    return {};
  }
  if (!connection) return {};
  json record = json::object();
  record["path"] = path;
  if (auto epath = encryptedPath()) record["epath"] = *epath;
  const ConnectionOptions options = connection->options();
  record["options"] = options.is_null() ? json::object() : options;
  const std::string file = localUrl();
  UserDefaults& defaults = standardUserDefaults();
  // Either saved copy brings the record back at the next start (the
  // settings' one also rebuilds the record file).
  bool fileSaved = false;
  std::optional<Error> fileFailure;
  Status saved = synchronizedOn(defaults, [&]() -> Status {
    if (isUploadFilePath(file)) {
      // The copy beside the file keeps the open multipart uploads it lists.
      json copy = record;
      copy["class"] = connection->className();
      const uploadrecord::Read existing = uploadrecord::read(file);
      // So does the flush noted of its data, which a rename leaves as it is.
      for (const char* kept : {"multipart", "flushed"}) {
        if (existing.state == uploadrecord::State::readable && existing.record.contains(kept)) {
          copy[kept] = existing.record[kept];
        }
      }
      // A record file that names the file so already (a folder move
      // rewrote it before its end) is not written and flushed again.
      const bool same = existing.state == uploadrecord::State::readable && existing.record["class"] == copy["class"] &&
                        uploadrecord::settingsRecord(existing.record) == record;
      // Not flushed here: the rename of the record is atomic, so a crash
      // of the process leaves the old record or this one; the program's
      // fsync of the file flushes it (flushUploadData).
      Status written = same ? Status() : uploadrecord::write(file, copy, false);
      fileSaved = written.ok();
      if (!written) {
        fileFailure = written.error();
        // An older record file would contradict the settings' copy, which
        // holds this record alone now.
        uploadrecord::remove(file);
      }
    }
    const std::string key = pendingUploadsKey(connection->className());
    if (fileSaved) {
      if (defaults.setEntryUnsaved(record, file, key)) saveRecordsSoon();
      return Status();
    }
    // Without its record file the record is only as safe as the settings.
    json records = currentRecords(defaults, key);
    records[file] = record;
    defaults.setObject(records, key);
    return defaults.synchronize();
  });
  if (!saved && !fileSaved) {
    // A record saved before (under an older name) is stale now: the next
    // write tries again.
    synchronizedOn(*this, [&] { _uploadRecorded = false; });
    const Error failure = fileFailure ? *fileFailure : saved.error();
    writeLog("no record of the pending upload " + path + " could be saved: " + failure.localizedDescription());
    return failure;
  }
  synchronizedOn(*this, [&] { _uploadRecorded = true; });
  return {};
}

void cacheObj::removeUpload(const std::shared_ptr<baseConnection>& connection) {
  debugLog(unencryptedPath().value_or(""), "removeUpload");
  if (!connection) return;
  synchronizedOn(*this, [&] { _uploadRecorded = false; });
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
                               const std::string& recordedPath,
                               const std::optional<std::string>& remotePathEncrypted) {
  if (!connection) return posixError(EINVAL);
  // A folder move an earlier run left unfinished takes the pending uploads
  // it took along when it began to its new name; one written at the old
  // name after that stays there.
  connection->resumeRecordedMoves();
  const auto afterMoves = connection->pathAfterRunningMoves(recordedPath, remotePathEncrypted, localPath);
  const std::string remotePath = afterMoves.first;
  const std::optional<std::string> encryptedPath = afterMoves.second;
  const bool followsMove = remotePath != recordedPath;
  // Only files this program wrote there are trusted: a record naming any
  // other file is never uploaded (nor later deleted) through the cache.
  if (!isUploadFilePath(localPath)) return posixError(EINVAL);
  // A link or anything else that is not this user's regular file is a lost
  // upload: nothing is read through it.
  if (!isOwnRegularFile(localPath)) return posixError(ENOENT);
  // A power loss may have cut its last changes short: it is never sent over
  // the object, and stays where it is for the user (who was told).
  if (!uploadDataTrusted(localPath)) {
    writeLog("pending upload of " + recordedPath + " not sent: its last changes may not have reached the disk");
    return posixError(EAGAIN);
  }

  // A new write entry pointed at the stored file: writeInProgress, retry
  // count 0, local dates, last access now. The file already lies in the
  // uploads folder, so nothing moves.
  std::shared_ptr<cacheObj> entry = make(connection, true);
  entry->adoptLocalFile(localPath);
  entry->setUseLocalFileDate(true);
  entry->setUploadRetryCnt(0);
  entry->setLastAccess(Clock::shared().now());
  synchronizedOn(*entry, [&] { entry->_uploadRecorded = true; });
  // The stored file goes, and its record: its change is not to be uploaded.
  auto dropStored = [&](const std::string& path, const std::string& why) -> Status {
    writeLog("pending upload of " + path + " " + why + "; the stored copy is dropped");
    entry->setState(cacheObjState::none);  // its file goes with it
    dropStoredUpload(connection->className(), localPath);
    return posixError(EEXIST);
  };
  // A rename onto this file, cut short before it answered, is carried on:
  // the file is replaced, and its change never uploads over the moved one.
  if (connection->uploadReplacedByRunningMove(localPath)) {
    return dropStored(recordedPath, "replaced by a move carried on");
  }
  enum class Placed { placed, already, superseded };
  // The data file of the pending version found at the path.
  std::string placedFile;
  const Placed placed = synchronizedOn(connection->cachedFiles, [&] {
    auto found = connection->cachedFiles.entries.find(remotePath);
    if (found != connection->cachedFiles.entries.end() && found->second) {
      if (found->second->localUrl() == localPath) return Placed::already;
      switch (found->second->state()) {
        case cacheObjState::writeInProgress:
        case cacheObjState::uploadInProgress:
        case cacheObjState::uploadError:
          // Another pending version holds the path: a second record of the
          // same path, restored after the newer one (restores go newest
          // first), or a write of this run (the volumes mount only after
          // their restore, so that write was made on what it shows).
          placedFile = found->second->localUrl();
          return Placed::superseded;
        case cacheObjState::none:
        case cacheObjState::downloadInProgress:
          break;
      }
    }
    entry->setUnencryptedPath(remotePath);
    entry->setEncryptedPath(encryptedPath);
    connection->cachedFiles.entries[remotePath] = entry;
    return Placed::placed;
  });
  if (placed == Placed::already) return {};
  if (placed == Placed::superseded) {
    // Only an older version goes: a stored copy written after the one in
    // place is the last change the user made, and stays with its record
    // (never uploaded over by anything older at a later start).
    if (!modifiedLater(localPath, placedFile)) return dropStored(remotePath, "superseded by a newer write");
    writeLog("pending upload of " + remotePath + " kept in " + localPath +
             ": an older pending version of it is in place");
    return posixError(EEXIST);
  }
  debugLog("remotePath : " + remotePath + " (" + connection->className() + ")",
           "restoreUpload(_:localPath:remotePath:remotePathEncrypted:)");
  if (followsMove) (void)entry->storeUpload(connection, remotePath);
  connection->waitingUploads.set(remotePath, Clock::shared().now());
  return {};
}

Status cacheObj::followMoveInUploadRecords(const std::string& className,
                                           const std::vector<std::string>& localFiles, const std::string& src,
                                           const std::string& dst, const std::string& rs, const std::string& rd) {
  UserDefaults& defaults = standardUserDefaults();
  const std::string key = pendingUploadsKey(className);
  // The record as it names the file after the move, or nothing when it
  // names no file left at the old name (at the new name already).
  auto moved = [&](json record) -> std::optional<json> {
    if (!record.contains("path") || !record["path"].is_string()) return std::nullopt;
    const std::optional<std::string> path = rebased(record["path"].get<std::string>(), src, dst);
    if (!path) return std::nullopt;
    record["path"] = *path;
    if (record.contains("epath") && record["epath"].is_string()) {
      if (auto epath = rebased(record["epath"].get<std::string>(), rs, rd)) record["epath"] = *epath;
    }
    return record;
  };
  Status result;
  for (const std::string& file : localFiles) {
    // One record at a time under the monitor: a write of the file or its
    // upload's end in between changes the record it finds.
    Status followed = synchronizedOn(defaults, [&]() -> Status {
      const uploadrecord::Read stored = uploadrecord::read(file);
      if (stored.state == uploadrecord::State::readable) {
        if (stored.record["class"] != className) return {};
        const std::optional<json> record = moved(stored.record);
        if (!record) return {};
        if (Status written = uploadrecord::write(file, *record); !written) return written;
        if (defaults.setEntryUnsaved(uploadrecord::settingsRecord(*record), file, key)) saveRecordsSoon();
        return {};
      }
      if (stored.state == uploadrecord::State::unreadable) return {};
      // A record only the settings hold (its file could not be written):
      // it is saved at once, as it was.
      json records = currentRecords(defaults, key);
      if (!records.contains(file) || !records[file].is_object()) return {};
      const std::optional<json> record = moved(records[file]);
      if (!record) return {};
      records[file] = *record;
      defaults.setObject(records, key);
      return defaults.synchronize();
    });
    if (!followed && result) result = followed;
  }
  return result;
}

void savePendingUploadRecordsNow() {
  if (recordsSaveScheduled.exchange(false)) (void)standardUserDefaults().synchronize();
}

platform::MultipartUploadWatch pendingUploadWatch(const std::string& localPath) {
  platform::MultipartUploadWatch watch;
  watch.opened = [localPath](const std::string& bucket, const std::string& key, const std::string& uploadId) {
    synchronizedOn(standardUserDefaults(), [&] {
      changeMultipartList(localPath, [&](json& list) {
        list.push_back({{"bucket", bucket}, {"key", key}, {"uploadId", uploadId}});
      });
    });
  };
  watch.closed = [localPath](const std::string& uploadId) {
    synchronizedOn(standardUserDefaults(), [&] {
      changeMultipartList(localPath, [&](json& list) {
        json kept = json::array();
        for (const auto& item : list) {
          if (!item.is_object() || item.value("uploadId", "") != uploadId) kept.push_back(item);
        }
        list = std::move(kept);
      });
    });
  };
  return watch;
}

void abortInterruptedUploads(const std::shared_ptr<baseConnection>& connection, const std::string& localPath) {
  if (!connection) return;
  const json open = synchronizedOn(standardUserDefaults(), [&] {
    const uploadrecord::Read file = uploadrecord::read(localPath);
    if (file.state != uploadrecord::State::readable || !file.record.contains("multipart") ||
        !file.record["multipart"].is_array()) {
      return json::array();
    }
    return file.record["multipart"];
  });
  for (const auto& item : open) {
    if (!item.is_object()) continue;
    const std::string bucket = item.value("bucket", "");
    const std::string key = item.value("key", "");
    const std::string uploadId = item.value("uploadId", "");
    if (bucket.empty() || key.empty() || uploadId.empty()) continue;
    const std::string what = "interrupted multipart upload of " + bucket + "/" + key;
    if (Status aborted = connection->remoteAbortMultipartUpload(bucket, key, uploadId); !aborted) {
      writeLog(what + " could not be aborted (" + aborted.error().localizedDescription() +
               "); it is tried again at the next start");
      continue;
    }
    writeLog(what + " aborted");
    pendingUploadWatch(localPath).closed(uploadId);
  }
}

std::vector<std::string> rebuildPendingUploadRecords(const std::string& uploadsFolder) {
  std::vector<std::string> unreadable;
  const std::optional<std::vector<std::string>> names = folderEntryNames(uploadsFolder);
  if (!names) return unreadable;
  const std::string folder = withoutTrailingSlash(uploadsFolder);

  UserDefaults& defaults = standardUserDefaults();
  synchronizedOn(defaults, [&] {
    std::map<std::string, json> entries = storedEntriesByClass(defaults);
    std::set<std::string> changed;
    for (const auto& name : *names) {
      if (removedRecordLeftover(folder, name)) continue;
      if (!isUUIDName(name)) continue;
      reconcileRecordsOf(folder + "/" + name, entries, changed, unreadable);
    }
    for (const auto& className : changed) defaults.setObject(entries[className], pendingUploadsKey(className));
    if (!changed.empty()) (void)defaults.synchronize();
  });
  return unreadable;
}

std::vector<std::string> rebuildPendingUploadRecordsOnce(const std::string& uploadsFolder) {
  static RankedMutex rebuildOnceMu{lockRank::recordRebuild, "rebuildOnceMu"};
  static std::set<std::string> rebuilt;  // guarded by rebuildOnceMu
  std::vector<std::string> unplaced;
  {
    std::lock_guard hold(rebuildOnceMu);
    if (!rebuilt.insert(withoutTrailingSlash(uploadsFolder)).second) return unplaced;
    unplaced = rebuildPendingUploadRecords(uploadsFolder);
  }
  // Whether a power loss may have cut the uploads of the run before short
  // is decided before anything of them is restored.
  judgeEarlierRun(withoutTrailingSlash(uploadsFolder));
  tellAboutKeptUploads(unplaced);
  return unplaced;
}

std::vector<std::string> newestFirst(std::vector<std::string> localPaths) {
  std::vector<std::pair<std::optional<struct timespec>, std::string>> dated;
  dated.reserve(localPaths.size());
  for (auto& path : localPaths) dated.emplace_back(modificationTime(path), std::move(path));
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) {
    if (!a.first || !b.first) return a.first.has_value() && !b.first.has_value();
    return earlier(*b.first, *a.first);
  });
  std::vector<std::string> sorted;
  sorted.reserve(dated.size());
  for (auto& [time, path] : dated) sorted.push_back(std::move(path));
  return sorted;
}

std::size_t restorePendingUploads(const std::shared_ptr<baseConnection>& connection) {
  if (!connection) return 0;
  (void)rebuildPendingUploadRecordsOnce(appDelegate().uploadsFolderPath());
  std::optional<json> records = cacheObj::loadPendingUploads(connection->className());
  if (!records) return 0;
  const ConnectionOptions options = connection->options();
  const json ownOptions = options.is_null() ? json::object() : options;
  std::vector<std::string> files;
  for (const auto& [file, record] : records->items()) files.push_back(file);
  std::size_t restored = 0;
  std::vector<std::string> replaced;  // dropped unsent: their data file was replaced
  for (const auto& file : newestFirst(std::move(files))) {
    const json& record = (*records)[file];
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
    // What is at the name is taken only as a regular file of this user: a
    // link planted there (or another user's file) is a lost upload, never
    // read or sent.
    if (!isOwnRegularFile(file)) {
      writeLog("drop lost upload " + remote);
      // Something else at its name (not a file gone): the user is told
      // which file's changes were not sent.
      struct stat st {};
      if (::lstat(file.c_str(), &st) == 0) replaced.push_back(remote + " on " + connection->volumeName());
      cacheObj::dropStoredUpload(connection->className(), file);
      continue;
    }
    abortInterruptedUploads(connection, file);
    if (cacheObj::restoreUpload(connection, file, remote, epath)) ++restored;
  }
  tellAboutRefusedUploads(replaced);
  return restored;
}

}  // namespace korimo

/*
 * Turns each new list of connections into queued work: restores of stored uploads, then adoption
 * and reporting of leftover records, then mounts. `connectionsChanged` compares the list with the
 * previous one on the calling thread and hands copies of what is new to the restore queue. That
 * queue alone fills and empties the in-memory map of records, so the steps depend on their order
 * of submission and need no lock. Mounts pass through the restore queue before they reach the
 * mount queue, which places them behind the restores. Queued tasks test `closed_` when they start,
 * so closing lets both queues drain without doing the work.
 */
#include "app/AutoMount.h"

#include <sys/stat.h>

#include <vector>

#include "engine/AppDelegateServices.h"
#include "engine/ConnectionSettings.h"
#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "engine/uploads/KeptUploadsNotice.h"
#include "engine/uploads/PendingUploadStore.h"
#include "foundation/Constants.h"
#include "foundation/Log.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/PathHelpers.h"
#include "foundation/UserDefaults.h"

namespace korimo {

namespace {

using json = nlohmann::json;

// Answers nullopt for an item that is no object, lacks the key or holds a non-string there.
// Callers skip such an item, so a malformed entry neither throws nor stops the rest of the list.
std::optional<std::string> classNameOf(const json& item) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find(mountClassNameKey);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether any entry of `seen` is the same connection as `item`.
bool seenBefore(const json& seen, const json& item) {
  for (const auto& entry : seen) {
    if (baseConnectionClass().isSameMount(entry, item)) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<AutoMountRestore> AutoMountRestore::make() {
  // `std::make_shared` cannot reach the private constructor, hence the plain `new`. The object
  // must be owned by a shared_ptr, because `connectionsChanged` calls `shared_from_this`.
  return std::shared_ptr<AutoMountRestore>(new AutoMountRestore());
}

AutoMountRestore::AutoMountRestore()
    : restoreUploadQueue_(SerialQueue::make("restore upload queue")), mountQueue_(SerialQueue::make("mountQueue")) {}

void AutoMountRestore::connectionsChanged(const json& items) {
  if (closed_.load()) return;
  // Anything but an array counts as an empty list, which also clears what was seen before.
  const json list = items.is_array() ? items : json::array();
  auto self = shared_from_this();

  for (const auto& item : list) {
    auto className = classNameOf(item);
    if (!className || !item.contains(mountOptionsKey)) continue;
    // The comparison is with the previous list, not with earlier items of this one. A connection
    // listed twice is queued twice; the second run finds the records taken by the first already
    // gone.
    if (seenBefore(prevRUploadRootItems_, item)) continue;
    const ConnectionClass* cls = connectionClassNamed(*className);
    if (!cls) continue;
    // `self` keeps this object alive until the task has run. `cls` is a raw pointer, so the class
    // object must outlive the queue's work.
    restoreUploadQueue_->async([self, cls, name = *className, item] {
      if (!self->closed_.load()) self->restorePendingUploads(*cls, name, item);
    });
  }
  // Replaced, not merged: after the lists [A, B], [B], [A, B], connection A is handled twice and B
  // once.
  prevRUploadRootItems_ = list;
  // Behind the restores: what none of the listed connections took.
  restoreUploadQueue_->async(
      [self, listed = !list.empty(), className = adoptClassName_, loggedIn = adoptWhenLoggedIn_] {
        if (self->closed_.load()) return;
        // Before a login nothing can be placed, and nothing is reported.
        const bool adopt = loggedIn && loggedIn();
        if (!adopt && !listed) return;
        if (adopt) self->adoptUnlistedRecords(className);
        self->reportUnplacedUploads();
      });

  if (!standardUserDefaults().boolForKey(rawValue(MountPreferencesKeys::AutoMount))) return;
  std::vector<std::pair<const ConnectionClass*, json>> toMount;
  for (const auto& item : list) {
    auto className = classNameOf(item);
    if (!className || !item.contains(mountOptionsKey)) continue;
    if (seenBefore(prevRootItems_, item)) continue;
    if (!ConnectionSettings::connectionAutoMount(item[mountOptionsKey], *className)) continue;
    const ConnectionClass* cls = connectionClassNamed(*className);
    if (!cls) continue;
    toMount.emplace_back(cls, item);
  }
  // Reached only with the preference on, so connections that appeared while it was off still count
  // as new in the first pass after it is turned on. Unmarked items are recorded too: marking one
  // later does not mount it while it stays in the list.
  prevRootItems_ = list;
  if (toMount.empty()) return;
  // Behind the restores queued above: the mounts start once they ran.
  restoreUploadQueue_->async([self, toMount] {
    for (const auto& [cls, item] : toMount) {
      // Named copies, since a lambda cannot capture structured bindings before C++20. Each mount
      // is a task of its own, so closing takes effect between two mounts.
      const ConnectionClass* mountClass = cls;
      json mountItem = item;
      self->mountQueue_->async([self, mountClass, mountItem] {
        if (!self->closed_.load()) autoMountItem(*mountClass, mountItem);
      });
    }
  });
}

void AutoMountRestore::adoptRebuiltRecords(const std::string& className, std::function<bool()> loggedIn) {
  // Each pass copies these values when it queues its work; a pass queued earlier keeps the old
  // ones.
  adoptClassName_ = className;
  adoptWhenLoggedIn_ = std::move(loggedIn);
}

void AutoMountRestore::close() { closed_.store(true); }

bool AutoMountRestore::waitUntilIdle(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The restore queue must be drained first, because its tasks are what submit the mounts. Both
  // waits share one limit: if the restores take 12 s of 30 s, the mounts get the remaining 18 s.
  if (!restoreUploadQueue_->sync([] {}, limit)) return false;
  auto left = until - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return false;
  return mountQueue_->sync([] {}, left);
}

bool AutoMountRestore::waitForRestores(std::chrono::milliseconds limit) {
  // An empty block queued behind the earlier restores; once it has run, they have finished or been
  // skipped.
  return restoreUploadQueue_->sync([] {}, limit);
}

void AutoMountRestore::restorePendingUploads(const ConnectionClass& cls, const std::string& className,
                                             const json& item) {
  loadPendingUploadStoreOnce(className);
  restoreUploadsOfItem(cls, className, item);
}

void AutoMountRestore::loadPendingUploadStoreOnce(const std::string& className) {
  // Tests for the key, not for content, so a class without stored records is not loaded again.
  if (pendingUploadStores_.count(className)) return;
  // Records the settings lost come back from the uploads folder first (once
  // per process, whatever start path asks first).
  (void)rebuildPendingUploadRecordsOnce(appDelegate().uploadsFolderPath());
  synchronizedOn(standardUserDefaults(), [&] { loadPendingUploadStore(className); });
}

void AutoMountRestore::loadPendingUploadStore(const std::string& className) {
  std::optional<json> loaded = cacheObj::loadPendingUploads(className);
  if (loaded && loaded->is_object()) {
    pendingUploadStores_[className] = *loaded;
  } else {
    // An empty object still marks the class as loaded and lets later loops over `items()` run zero
    // times.
    pendingUploadStores_[className] = json::object();
  }
}

void AutoMountRestore::restoreUploadsOfItem(const ConnectionClass& cls, const std::string& className,
                                            const json& item) {
  json uploads = pendingUploadStores_[className];
  const ConnectionOptions options = item.value(mountOptionsKey, json());
  std::vector<std::string> paths;
  // The paths are collected first because restoring erases entries, which must not happen while
  // iterating over them.
  for (const auto& [localPath, record] : uploads.items()) paths.push_back(localPath);
  for (const auto& localPath : newestFirst(std::move(paths))) {
    restorePendingUpload(uploads, localPath, cls, options, className);
  }
  pendingUploadStores_[className] = uploads;
}

void AutoMountRestore::restorePendingUpload(json& uploads, const std::string& localPath, const ConnectionClass& cls,
                                            const ConnectionOptions& options, const std::string& className) {
  auto found = uploads.find(localPath);
  if (found == uploads.end() || !found->is_object()) return;
  const json& record = *found;
  // A record without its connection or its remote path cannot be placed:
  // it stays for a later version that can.
  if (!record.contains("options") || !record.contains("path") || !record["path"].is_string()) return;
  // A record of another connection stays in the map, for a later item or for the report.
  if (!cls.optionsEqual(options, record["options"])) return;

  std::string remotePath = record["path"].get<std::string>();
  if (record.contains("realname") && record["realname"].is_string()) {
    // The real name replaces the last component: "/docs/x1" with realname "a.txt" becomes
    // "/docs/a.txt".
    remotePath = appendingPathComponent(deletingLastPathComponent(remotePath), record["realname"].get<std::string>());
  }
  std::optional<std::string> epath;
  if (record.contains("epath") && record["epath"].is_string()) epath = record["epath"].get<std::string>();

  struct stat st {};
  if (::stat(localPath.c_str(), &st) == 0) {
    ConnectionPtr connection = cls.connectionForOptions(options, true);
    if (!connection) {
      writeLog("pending upload kept, no connection for it: " + remotePath);
      // Returns before the erase, so the record can be reported and tried again in a later pass.
      return;
    }
    abortInterruptedUploads(connection, localPath);
    if (Status restored = cacheObj::restoreUpload(connection, localPath, remotePath, epath); !restored) {
      // Not a file this program wrote to the uploads folder: never uploaded,
      // its stored record left alone.
      writeLog("pending upload not restored: " + remotePath + " (" + restored.error().localizedDescription() + ")");
    }
  } else {
    writeLog("drop lost upload " + remotePath);
    cacheObj::dropStoredUpload(className, localPath);
  }
  // Also reached when `restoreUpload` refused the file: this run then neither retries nor reports
  // it. `record` refers into this entry and must not be used after the erase.
  uploads.erase(localPath);
}

void AutoMountRestore::adoptUnlistedRecords(const std::string& className) {
  const ConnectionClass* cls = connectionClassNamed(className);
  if (!cls) return;
  loadPendingUploadStoreOnce(className);
  // A reference, so erasures act on the stored map directly, with no write-back as in
  // `restoreUploadsOfItem`.
  json& uploads = pendingUploadStores_[className];
  std::vector<std::string> paths;
  for (const auto& [localPath, record] : uploads.items()) paths.push_back(localPath);
  for (const auto& localPath : paths) {
    // A copy, because the call below may erase the entry while its options are still being passed
    // by reference.
    const json record = uploads[localPath];
    if (!record.is_object() || !record.contains("options") || !record.value("rebuilt", false)) continue;
    writeLog("pending upload restored without its saved connection: " + record.value("path", localPath));
    // The record's options serve as the connection's, so the options check compares them with
    // themselves.
    restorePendingUpload(uploads, localPath, *cls, record["options"], className);
  }
}

void AutoMountRestore::reportUnplacedUploads() {
  // Every restore of the listed connections ran before: a record still here
  // matched none of them, or its connection could not be made.
  std::vector<std::string> unplaced;
  // Covers only classes whose records were loaded, by a listed connection or by adoption.
  for (const auto& [className, uploads] : pendingUploadStores_) {
    for (const auto& [localPath, record] : uploads.items()) {
      // `insert` answers false for a path already reported, which keeps later passes from
      // repeating it.
      if (!reportedUnplaced_.insert(localPath).second) continue;
      const bool named = record.is_object() && record.contains("path") && record["path"].is_string();
      unplaced.push_back(named ? record["path"].get<std::string>() + " (" + localPath + ")" : localPath);
    }
  }
  tellAboutKeptUploads(unplaced);
}

void AutoMountRestore::autoMountItem(const ConnectionClass& cls, const json& item) {
  const ConnectionOptions options = item.value(mountOptionsKey, json());
  // A volume that is up already (mounted from the menu meanwhile) is left
  // as it is.
  if (cls.isMounted(options)) return;
  // The engine's own routine: the remote root must answer first; a failure
  // shows nothing.
  (void)cls.mountWithOptions(options, false);
}

}  // namespace korimo

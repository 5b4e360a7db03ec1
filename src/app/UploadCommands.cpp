/*
 * Counts, names, retries and cancels uploads by walking the cachedFiles entries of each
 * connection. Both commands first take a snapshot of the entries in uploadError on the caller's
 * thread, then queue one main-queue step per file. Time passes between the two, so each step looks
 * at the entry's state again before changing it. The change notification is queued last and so
 * follows the steps it tells about.
 */
#include "app/UploadCommands.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/ConnectionRegistry.h"
#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "engine/uploads/QuietFiles.h"
#include "foundation/Clock.h"
#include "foundation/Constants.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"

namespace korimo {

namespace {

using Entries = std::vector<std::pair<std::string, std::shared_ptr<cacheObj>>>;

// The pairs are copied under the monitor, so callers loop without holding it. The shared pointers
// keep an entry alive even if it leaves the cache meanwhile, but its state may have moved on.
Entries failedEntries(baseConnection& connection) {
  Entries failed;
  synchronizedOn(connection.cachedFiles, [&] {
    for (const auto& [path, entry] : connection.cachedFiles.entries) {
      if (entry && entry->state() == cacheObjState::uploadError) failed.emplace_back(path, entry);
    }
  });
  return failed;
}

void postUploadsChangedOnMain() {
  mainQueue()->async([] { NotificationCenter::defaultCenter().post(uploadsDidChangeNotification); });
}

}  // namespace

UploadCounts countUploads() {
  UploadCounts counts;
  std::vector<ConnectionPtr> known = copyConnectionList(true);
  counts.known = known.size();
  std::vector<ConnectionPtr> all = known;
  for (const auto& connection : copyConnectionList(false)) {
    // A connection in both lists is taken once, or its quiet files would count twice.
    if (std::find(all.begin(), all.end(), connection) == all.end()) all.push_back(connection);
  }
  for (const auto& connection : all) counts.quiet += filesInQuietPeriod(*connection);
  for (const auto& connection : known) {
    synchronizedOn(connection->cachedFiles, [&] {
      for (const auto& [path, entry] : connection->cachedFiles.entries) {
        if (!entry) continue;
        cacheObjState state = entry->state();
        // Each file lands in one figure: of three in uploadInProgress with one waiting to retry,
        // uploads gets 2 and waiting 1.
        if (state == cacheObjState::uploadInProgress) ++(entry->waitingToRetry() ? counts.waiting : counts.uploads);
        if (state == cacheObjState::uploadError) ++counts.failed;
      }
    });
  }
  return counts;
}

std::vector<std::string> failedUploadNames() {
  std::vector<std::string> names;
  for (const auto& connection : copyConnectionList(true)) {
    const std::string volume = connection->volumeName();
    for (const auto& [path, entry] : failedEntries(*connection)) {
      std::string name = volume + ": " + path;
      for (char& c : name) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // names would turn into question marks.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      }
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

void retryFailedUploads(bool alsoRefused) {
  for (const auto& connection : copyConnectionList(true)) {
    for (const auto& [path, entry] : failedEntries(*connection)) {
      if (!alsoRefused && entry->uploadRefused()) continue;
      // The step holds its own copies, since the snapshot is gone by the time it runs.
      mainQueue()->async([connection, path = path, entry = entry] {
        synchronizedOn(connection->cachedFiles, [&] {
          // Only when nothing else took the file back meanwhile.
          if (entry->state() == cacheObjState::uploadError) entry->setState(cacheObjState::writeInProgress);
        });
        connection->waitingUploads.set(path, Clock::shared().now());
      });
    }
  }
  postUploadsChangedOnMain();
}

std::size_t cancelFailedUploads() {
  std::size_t count = 0;
  for (const auto& connection : copyConnectionList(true)) {
    std::set<std::string> folders;
    for (const auto& [path, entry] : failedEntries(*connection)) {
      ++count;
      // "/a/b.txt" gives "/a"; a bare "b.txt" has no parent and counts under "/". The set keeps a
      // folder with several failed files to one report.
      std::string parent = std::filesystem::path(path).parent_path().string();
      folders.insert(parent.empty() ? "/" : parent);
      mainQueue()->async([connection, path = path, entry = entry] {
        // A file the user wrote again in the meantime is no longer failed:
        // it is left to its new upload.
        if (entry->state() != cacheObjState::uploadError) return;
        connection->removeUpload(entry, path);
        synchronizedOn(connection->cachedFiles, [&] {
          auto it = connection->cachedFiles.entries.find(path);
          // The path may hold a newer entry by now; only the cancelled one is erased.
          if (it != connection->cachedFiles.entries.end() && it->second == entry) {
            connection->cachedFiles.entries.erase(it);
          }
        });
      });
    }
    // Queued after this connection's removals, so the folders are reported once the entries are
    // gone.
    mainQueue()->async([connection, list = std::vector<std::string>(folders.begin(), folders.end())] {
      connection->notifyFinderOfChanges(list);
    });
  }
  postUploadsChangedOnMain();
  return count;
}

}  // namespace korimo

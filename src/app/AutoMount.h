// What the shell does for connections that appear in the list of the
// user's connections: it puts the uploads a previous run left pending back
// into the connection's upload machinery, and it mounts the connections
// marked "MountFSAutoMount" while the "auto-mount" preference is on. Each
// connection is handled once while it stays in the list; one that drops out
// and comes back counts as new.
//
// Threads, no lock: connectionsChanged() and the two seen-before lists run
// on the GUI thread only. The restores run one at a time on the serial queue
// "restore upload queue", which alone touches pendingUploadStores_; the
// mounts run one at a time on the serial queue "mountQueue". Loading a
// class's stored records holds the monitor of the standard user defaults,
// under which the upload machinery changes them. Nothing here blocks the GUI
// thread: the record store and the mounts are reached only on the queues.
//
// Records that none of the listed connections can take are kept, and the
// user is told once where their files are; only records that had to be
// rebuilt from the uploads folder (the settings file lost them, and maybe
// the saved connections with them) are restored on connections made from
// their own options.
//
// A connection's auto-mount is queued behind the restores submitted before
// it, so a restored upload is in place before the volume accepts writes to
// the same file; every other mount waits for those restores as well
// (waitForRestores, installed by the application delegate as the engine's
// RestoreGate).
//
// The quit closes the object: restores and mounts queued but not started
// are skipped (the records stay stored for the next start), and nothing new
// is queued. `closed_` is atomic, read on the queues.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/ConnectionClass.h"
#include "foundation/PooledQueue.h"

namespace korimo {

class AutoMountRestore : public std::enable_shared_from_this<AutoMountRestore> {
 public:
  static std::shared_ptr<AutoMountRestore> make();

  // The reaction to a new list of connection items ({"MountFSClassName",
  // "MountFSOptions", "MountFSLabel"}, in their order): restore for every
  // item not seen before, then, with the preference on, auto-mount for every
  // marked item that auto-mount has not considered before. GUI thread.
  void connectionsChanged(const nlohmann::json& items);

  // Records of `className` that were rebuilt from the uploads folder (the
  // settings had lost them, and maybe their saved connection with them)
  // and that no listed connection takes are restored on a connection made
  // from their own options, in every pass in which `loggedIn` (asked on the
  // restore queue) answers true. GUI thread, before the first pass.
  void adoptRebuiltRecords(const std::string& className, std::function<bool()> loggedIn);

  // Waits, at most `limit`, until both queues ran what was submitted before
  // the call; answers whether they did (the quit, and tests). Any thread.
  bool waitUntilIdle(std::chrono::milliseconds limit);
  // Waits, at most `limit`, until the restores submitted before the call
  // ran (or were skipped by the quit); answers whether they did. Every
  // mount waits for this, whatever starts it (the auto-mount, the menu, a
  // window): a volume never answers before the pending uploads of its
  // connection are back in place. Any thread but the restore queue's.
  bool waitForRestores(std::chrono::milliseconds limit);

  // The quit began: what is queued and not started yet is skipped, nothing
  // more is queued. The item running now runs on. Any thread.
  void close();

 private:
  AutoMountRestore();

  // ---- on "restore upload queue" -------------------------------------------
  void restorePendingUploads(const ConnectionClass& cls, const std::string& className, const nlohmann::json& item);
  // The class's stored records into pendingUploadStores_, once, after the
  // start's rebuild from the uploads folder.
  void loadPendingUploadStoreOnce(const std::string& className);
  void loadPendingUploadStore(const std::string& className);
  void restoreUploadsOfItem(const ConnectionClass& cls, const std::string& className, const nlohmann::json& item);
  // Handles the record of `localPath`; removes it from `uploads` when it
  // was restored or dropped.
  void restorePendingUpload(nlohmann::json& uploads, const std::string& localPath, const ConnectionClass& cls,
                            const ConnectionOptions& options, const std::string& className);
  // Restores the rebuilt records of `className` not taken yet on
  // connections made from their own options.
  void adoptUnlistedRecords(const std::string& className);
  // Tells the user once about each record that none of the listed
  // connections took (its file stays in the uploads folder).
  void reportUnplacedUploads();
  // ---- on "mountQueue" --------------------------------------------------------
  static void autoMountItem(const ConnectionClass& cls, const nlohmann::json& item);

  std::shared_ptr<SerialQueue> restoreUploadQueue_;
  std::shared_ptr<SerialQueue> mountQueue_;
  std::atomic<bool> closed_{false};
  // GUI thread only.
  nlohmann::json prevRUploadRootItems_ = nlohmann::json::array();
  nlohmann::json prevRootItems_ = nlohmann::json::array();
  std::string adoptClassName_;
  std::function<bool()> adoptWhenLoggedIn_;
  // "restore upload queue" only: class name -> (local path -> record).
  std::map<std::string, nlohmann::json> pendingUploadStores_;
  // "restore upload queue" only: local paths the user was told about.
  std::set<std::string> reportedUnplaced_;
};

}  // namespace korimo

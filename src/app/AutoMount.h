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
// A connection's auto-mount is queued behind the restores submitted before
// it, so a restored upload is in place before the volume accepts writes to
// the same file.
#pragma once

#include <chrono>
#include <map>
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

  // Tests: waits, at most `limit`, until both queues ran what was submitted
  // before the call; answers whether they did.
  bool waitUntilIdle(std::chrono::milliseconds limit);

 private:
  AutoMountRestore();

  // ---- on "restore upload queue" -------------------------------------------
  void restorePendingUploads(const ConnectionClass& cls, const std::string& className, const nlohmann::json& item);
  void loadPendingUploadStore(const std::string& className);
  void restoreUploadsOfItem(const ConnectionClass& cls, const std::string& className, const nlohmann::json& item);
  // Handles the record of `localPath`; removes it from `uploads` when it
  // was restored or dropped.
  void restorePendingUpload(nlohmann::json& uploads, const std::string& localPath, const ConnectionClass& cls,
                            const ConnectionOptions& options, const std::string& className);
  // ---- on "mountQueue" --------------------------------------------------------
  static void autoMountItem(const ConnectionClass& cls, const nlohmann::json& item);

  std::shared_ptr<SerialQueue> restoreUploadQueue_;
  std::shared_ptr<SerialQueue> mountQueue_;
  // GUI thread only.
  nlohmann::json prevRUploadRootItems_ = nlohmann::json::array();
  nlohmann::json prevRootItems_ = nlohmann::json::array();
  // "restore upload queue" only: class name -> (local path -> record).
  std::map<std::string, nlohmann::json> pendingUploadStores_;
};

}  // namespace korimo

// The server the file-manager extensions talk to. The engine and the file
// operations tell it what happens to paths through the engine's PathBadges
// interface (the add / del family, mounted, unmounted); it keeps the path
// sets (PathSets.h), derives badges from them and hands every change to its
// transport as a push: the watch list (the mount paths of the mounted
// volumes) and the badge of a path, only when that badge changed. It answers the extensions' questions
// (badge, menu bits, texts) and passes their seven requests to the
// application on the main queue.
//
// Paths of the add / del family: `mountPath` (none: the call does nothing)
// and a path inside the volume; the full path is their join, in canonical
// decomposition. Only paths on a watched (mounted) volume are kept: a
// change for any other path is dropped, and an unmount drops every entry of
// its volume, so the sets never outgrow what is mounted.
//
// Threads: every method may be called from any thread. The add / del family,
// mounted, unmounted, registerClient and clientGone return at once; their
// work runs in call order on `findersyncQueue`, a serial queue of the server.
// Pushes leave from that queue after the lock is released, to a transport
// that must not wait (the D-Bus link only queues a signal), so neither a
// caller nor the lock ever waits on a client.
//
// Lock: `mu_` guards the sets, the clients, rootMountPath, the transport,
// the badges last pushed and the request handler. It is a leaf: nothing else is locked and nothing
// outside is called while it is held (connectionForPath and the file-system
// check of askForMenu run before and after it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/PathBadges.h"
#include "filemanager/FinderSyncProtocol.h"
#include "filemanager/PathSets.h"
#include "foundation/RankedMutex.h"

namespace korimo {

class DispatchQueue;
using findersync::FinderRequest;

// Where the pushes go (the D-Bus link). Called on the server's queue with no
// lock held; must return at once.
class SyncServerPushes {
 public:
  virtual ~SyncServerPushes() = default;
  // The mount paths of the mounted volumes, sorted; to `client` alone when
  // given (a client that has just registered), else to every client.
  virtual void updateDirectoryWatchList(const std::vector<std::string>& mountPaths,
                                        const std::optional<std::string>& client) = 0;
  // The badge name of `path` ("" for none), to every client.
  virtual void setBadge(const std::string& badge, const std::string& path) = 0;
};

// What the application does with a request (on the main queue).
using FinderRequestHandler = std::function<void(FinderRequest request, const std::string& path)>;

class VQFSyncServer : public PathBadges {
 public:
  VQFSyncServer();
  ~VQFSyncServer() override;
  VQFSyncServer(const VQFSyncServer&) = delete;
  VQFSyncServer& operator=(const VQFSyncServer&) = delete;

  // The one server of the process, made on first use (with no transport
  // until the D-Bus link attaches one).
  static VQFSyncServer& sharedInstance();
  static std::shared_ptr<VQFSyncServer> sharedServer();
  // Replaces it (tests install a recording double). A replaced server is
  // kept: callers may still hold plain references to it.
  static void setSharedInstance(std::shared_ptr<VQFSyncServer> server);

  // The folder that holds the mount points, with "/" appended when missing;
  // the parent walk of a badge push stops above it. Unset: no walk.
  void setRootMountPath(const std::string& folder);
  std::optional<std::string> rootMountPath() const;

  // ---- what the engine reports ----------------------------------------------
  void mounted(const std::string& mountPath) override;
  void unmounted(const std::string& mountPath) override;

  // Transfer group: an added path leaves the other three sets.
  void addUploadPath(const MountPathRef& mountPath, const std::string& path) override;
  void addWaitPath(const MountPathRef& mountPath, const std::string& path) override;
  void addDownloadPath(const MountPathRef& mountPath, const std::string& path) override;
  void addErrorPath(const MountPathRef& mountPath, const std::string& path) override;
  void delUploadPath(const MountPathRef& mountPath, const std::string& path) override;
  void delWaitPath(const MountPathRef& mountPath, const std::string& path) override;
  void delDownloadPath(const MountPathRef& mountPath, const std::string& path) override;
  void delErrorPath(const MountPathRef& mountPath, const std::string& path) override;

  // Encryption group.
  void addEncryptedPath(const MountPathRef& mountPath, const std::string& path) override;
  void addLockedPath(const MountPathRef& mountPath, const std::string& path) override;
  void addEncryptingPath(const MountPathRef& mountPath, const std::string& path) override;
  void addDecryptingPath(const MountPathRef& mountPath, const std::string& path) override;
  void delEncryptedPath(const MountPathRef& mountPath, const std::string& path) override;
  void delLockedPath(const MountPathRef& mountPath, const std::string& path) override;
  void delEncryptingPath(const MountPathRef& mountPath, const std::string& path) override;
  void delDecryptingPath(const MountPathRef& mountPath, const std::string& path) override;

  // ---- the extension side -----------------------------------------------------
  // The transport of the pushes; none drops them.
  void setPushes(std::shared_ptr<SyncServerPushes> pushes);
  // The application's side of the requests; none refuses them.
  void setRequestHandler(FinderRequestHandler handler);

  // A client (its bus name) joins: it gets the current watch list. A client
  // stands in the list once, however often it registers.
  void registerClient(const std::string& client);
  // A client left the bus: it is dropped at once.
  void clientGone(const std::string& client);

  // The badge of `path` (normalised to canonical decomposition first).
  std::string askForBadge(const std::string& path, bool isFolder);
  // The menu bits of `path`: those of the sets, onBucketVolume inside a
  // volume of the service, canEncrypt when the owning connection has
  // encryption on, allows it for the path and the item is writable.
  std::uint64_t askForMenu(const std::string& path);
  // The localised text of `key`.
  std::string localize(const std::string& key);

  // Whether a request may act on `path`: absolute, valid UTF-8, no "." or
  // ".." component, and on a mounted volume.
  bool isAcceptableRequestPath(const std::string& path) const;
  // Queues `request` for the handler on the main queue and answers true;
  // a path that is not acceptable, or no handler, is refused (logged) and
  // answers false.
  bool request(FinderRequest request, const std::string& path);

  // ---- inspection ---------------------------------------------------------------
  // Waits (at most `timeout`) until the work queued so far has run.
  bool drain(std::chrono::milliseconds timeout);
  PathSets snapshot() const;
  std::set<std::string> clients() const;

 private:
  struct Change;
  struct Push {
    std::string badge, path;
  };
  void change(const Change& rule, const MountPathRef& mountPath, const std::string& path);
  // The badge of `path` and, when asked, of every folder up to the mount
  // point and the folder above it. Caller holds mu_.
  std::vector<Push> _badgesFor(std::string path, bool updateParent, bool isFolder) const;
  // Of `badges`, those that differ from what was last pushed for their path
  // (none counting as ""), noting them as pushed. Caller holds mu_.
  std::vector<Push> _changedOnly(std::vector<Push> badges);
  // Sends collected pushes; called with mu_ released, on the queue.
  static void deliver(const std::shared_ptr<SyncServerPushes>& pushes, const std::vector<Push>& badges);
  std::vector<std::string> _watchList() const;

  mutable RankedMutex mu_{lockRank::badgeServer, "VQFSyncServer::mu_"};
  // protects the following
  PathSets sets_;
  std::set<std::string> clients_;
  std::optional<std::string> rootMountPath_;
  std::shared_ptr<SyncServerPushes> pushes_;
  FinderRequestHandler handler_;
  // The badge last pushed for each path whose badge is not "" (a badge is
  // pushed only when it changes); cleared when the last client leaves,
  // pruned with its volume.
  std::map<std::string, std::string> pushed_;

  // Last member: its destructor runs what is still queued while the fields
  // above are alive.
  std::shared_ptr<DispatchQueue> findersyncQueue_;
};

}  // namespace korimo

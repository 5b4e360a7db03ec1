/*
 * Keeps the badge sets in step with what the engine reports and tells registered clients what
 * changed. Reports, mounts and client registrations run as blocks on one serial queue; each block
 * changes the state under mu_, copies what it has to send, and sends after releasing the lock.
 * Badge and menu questions skip the queue and read the sets directly under mu_, so they may not
 * yet see a change still queued. A volume must be announced with mounted() before its items are
 * reported, since reports outside the watched volumes are dropped. Requests are checked here and
 * then handed to the main queue.
 */
#include "filemanager/VQFSyncServer.h"

#include <unistd.h>

#include <future>

#include "backend/KorimoConnection.h"
#include "filemanager/ConnectionForPath.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/PathHelpers.h"
#include "foundation/PooledQueue.h"
#include "foundation/RankedMutex.h"
#include "foundation/Unicode.h"

namespace korimo {

// One member of the add / del family: the sets the path leaves (in order),
// the set it joins, and how its badge is pushed.
struct VQFSyncServer::Change {
  // The other sets of the same group, so that a path never stands in two of them.
  std::vector<BadgeSet> removes;
  std::optional<BadgeSet> adds;
  // True when the badges of the folders above must be worked out again as well.
  bool updateParent;
  // Applies to the reported path itself; its parents are treated as folders in any case.
  bool isFolder;
};

namespace {

using S = BadgeSet;

// Holds the current instance and those it replaced, under a lock separate from the server's own
// mu_.
struct SharedServer {
  RankedMutex mu{lockRank::badgeServer, "the badge server instance slot"};
  // protects the following
  std::shared_ptr<VQFSyncServer> server;
  std::vector<std::shared_ptr<VQFSyncServer>> retired;  // replaced, still referenced by callers
};

// Never destroyed: engine threads may still report paths at exit.
SharedServer& shared() {
  static auto* state = new SharedServer;
  return *state;
}

// Compares whole components: "/a/../b" is caught, "/a/..b" is not. The loop also looks at the text
// after the last slash, so "/a/.." is caught too.
bool hasDotComponent(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

VQFSyncServer::VQFSyncServer() : findersyncQueue_(SerialQueue::make("file-manager link")) {}

VQFSyncServer::~VQFSyncServer() = default;

std::shared_ptr<VQFSyncServer> VQFSyncServer::sharedServer() {
  auto& state = shared();
  std::lock_guard g(state.mu);
  if (!state.server) state.server = std::make_shared<VQFSyncServer>();
  return state.server;
}

// The bare reference outlives the temporary pointer because the slot, or later the retired list,
// still owns the server.
VQFSyncServer& VQFSyncServer::sharedInstance() { return *sharedServer(); }

void VQFSyncServer::setSharedInstance(std::shared_ptr<VQFSyncServer> server) {
  auto& state = shared();
  std::lock_guard g(state.mu);
  // Queued blocks hold a plain `this` and callers may hold a reference, so the old server is kept
  // rather than released. After a null argument, the next sharedServer() call creates a new one.
  if (state.server) state.retired.push_back(std::move(state.server));
  state.server = std::move(server);
}

void VQFSyncServer::setRootMountPath(const std::string& folder) {
  std::string root = canonicalPath(folder);
  // The closing slash makes the prefix test in _badgesFor stop at the right folder: "/mnt" is
  // stored as "/mnt/", which "/mnt" itself does not begin with.
  if (root.empty() || root.back() != '/') root.push_back('/');
  std::lock_guard g(mu_);
  rootMountPath_ = std::move(root);
}

std::optional<std::string> VQFSyncServer::rootMountPath() const {
  std::lock_guard g(mu_);
  return rootMountPath_;
}

// ---- the add / del family ----------------------------------------------------------

void VQFSyncServer::change(const Change& rule, const MountPathRef& mountPath, const std::string& path) {
  if (!mountPath) return;
  std::string full = appendingPathComponent(*mountPath, path);
  // The set lookups compare text without a trailing slash; the size test leaves "/" whole.
  if (full.size() > 1 && full.back() == '/') full.pop_back();
  full = canonicalPath(full);
  // Holding `rule` by reference is sound only because each caller passes a static object that
  // outlives the queued block.
  findersyncQueue_->async([this, &rule, full = std::move(full)] {
    std::vector<Push> badges;
    std::shared_ptr<SyncServerPushes> pushes;
    {
      std::lock_guard g(mu_);
      // Only items of mounted volumes are kept (and shown).
      if (!sets_.insideWatchedVolume(full)) return;
      // The sets are updated even when no client listens, so that a later askForBadge finds them
      // right.
      for (BadgeSet set : rule.removes) sets_[set].erase(full);
      if (rule.adds) sets_[*rule.adds].insert(full);
      if (clients_.empty() || !pushes_) return;
      // Worked out under the same lock as the change, so the badges match the sets at this moment.
      badges = _changedOnly(_badgesFor(full, rule.updateParent, rule.isFolder));
      pushes = pushes_;
    }
    // Sent without mu_, so a slow or re-entrant receiver does not hold up or deadlock the readers.
    deliver(pushes, badges);
  });
}

// Each generated method owns one static rule, built on its first call.
#define KORIMO_PATH_CHANGE(method, removes, adds, updateParent, isFolder)                  \
  void VQFSyncServer::method(const MountPathRef& mountPath, const std::string& path) {     \
    static const Change rule{removes, adds, updateParent, isFolder};                       \
    change(rule, mountPath, path);                                                         \
  }

// The parentheses of this call keep the commas of the list from splitting it into several macro
// arguments.
#define KORIMO_SETS(...) std::vector<BadgeSet>{__VA_ARGS__}
// With the root "/mnt/", a waiting file "/mnt/v/a/f" moves to the uploading set, and badges are
// worked out for the file, "/mnt/v/a", "/mnt/v" and "/mnt".
KORIMO_PATH_CHANGE(addUploadPath, KORIMO_SETS(S::waiting, S::error, S::downloading), S::uploading, true, false)
KORIMO_PATH_CHANGE(delUploadPath, KORIMO_SETS(S::uploading), std::nullopt, true, false)
KORIMO_PATH_CHANGE(addWaitPath, KORIMO_SETS(S::uploading, S::error, S::downloading), S::waiting, false, false)
KORIMO_PATH_CHANGE(delWaitPath, KORIMO_SETS(S::waiting), std::nullopt, false, false)
KORIMO_PATH_CHANGE(addDownloadPath, KORIMO_SETS(S::uploading, S::error, S::waiting), S::downloading, false, false)
KORIMO_PATH_CHANGE(delDownloadPath, KORIMO_SETS(S::downloading), std::nullopt, false, false)
KORIMO_PATH_CHANGE(addErrorPath, KORIMO_SETS(S::uploading, S::downloading, S::waiting), S::error, true, false)
KORIMO_PATH_CHANGE(delErrorPath, KORIMO_SETS(S::error), std::nullopt, true, false)
KORIMO_PATH_CHANGE(addLockedPath, KORIMO_SETS(S::encrypted, S::decrypting, S::encrypting), S::locked, false, true)
KORIMO_PATH_CHANGE(delLockedPath, KORIMO_SETS(S::locked), std::nullopt, false, true)
KORIMO_PATH_CHANGE(addEncryptedPath, KORIMO_SETS(S::locked, S::decrypting, S::encrypting), S::encrypted, false, true)
KORIMO_PATH_CHANGE(delEncryptedPath, KORIMO_SETS(S::encrypted), std::nullopt, false, true)
KORIMO_PATH_CHANGE(addEncryptingPath, KORIMO_SETS(S::locked, S::decrypting, S::encrypted), S::encrypting, true, true)
KORIMO_PATH_CHANGE(delEncryptingPath, KORIMO_SETS(S::encrypting), std::nullopt, true, true)
KORIMO_PATH_CHANGE(addDecryptingPath, KORIMO_SETS(S::locked, S::encrypting, S::encrypted), S::decrypting, true, true)
KORIMO_PATH_CHANGE(delDecryptingPath, KORIMO_SETS(S::decrypting), std::nullopt, true, true)
#undef KORIMO_SETS
#undef KORIMO_PATH_CHANGE

std::vector<VQFSyncServer::Push> VQFSyncServer::_badgesFor(std::string path, bool updateParent, bool isFolder) const {
  // Needs mu_ held. The result starts with the item and goes upwards; without a root mount path it
  // holds the item alone.
  std::vector<Push> out;
  for (;;) {
    out.push_back({sets_.badgeForPath(path, isFolder), path});
    // Up to the mount point, then the folder that holds the mount points
    // (which no longer begins with the root, as that ends in "/").
    if (!updateParent || path.size() <= 1 || !rootMountPath_ || path.rfind(*rootMountPath_, 0) != 0) break;
    path = deletingLastPathComponent(path);
    // A parent is a folder whatever the item was, so the rules for encrypted and locked folders
    // apply to it.
    isFolder = true;
  }
  return out;
}

std::vector<VQFSyncServer::Push> VQFSyncServer::_changedOnly(std::vector<Push> badges) {
  // Needs mu_ held. pushed_ remembers the last badge sent for a path, and a path missing from it
  // counts as having none. A second upload in a folder already showing "upload" therefore sends
  // nothing for that folder.
  std::vector<Push> out;
  for (Push& push : badges) {
    auto it = pushed_.find(push.path);
    // This is a copy in both cases, so it does not dangle when the entry is erased below.
    const std::string& before = it == pushed_.end() ? std::string() : it->second;
    if (before == push.badge) continue;
    if (push.badge.empty()) {
      // The iterator is valid here: an empty badge that differs from the earlier one means an
      // entry was found.
      pushed_.erase(it);
    } else {
      pushed_[push.path] = push.badge;
    }
    out.push_back(std::move(push));
  }
  return out;
}

void VQFSyncServer::deliver(const std::shared_ptr<SyncServerPushes>& pushes, const std::vector<Push>& badges) {
  if (!pushes) return;
  for (const Push& push : badges) pushes->setBadge(push.badge, push.path);
}

std::vector<std::string> VQFSyncServer::_watchList() const {
  return {sets_.watchPaths.begin(), sets_.watchPaths.end()};
}

void VQFSyncServer::mounted(const std::string& mountPath) {
  // Queued like the reports, so items reported after this call find their volume already watched.
  findersyncQueue_->async([this, mount = canonicalPath(mountPath)] {
    std::vector<std::string> list;
    std::shared_ptr<SyncServerPushes> pushes;
    {
      std::lock_guard g(mu_);
      // The list goes out only when it changed.
      if (!sets_.watchPaths.insert(mount).second || clients_.empty()) return;
      list = _watchList();
      pushes = pushes_;
    }
    if (pushes) pushes->updateDirectoryWatchList(list, std::nullopt);
  });
}

void VQFSyncServer::unmounted(const std::string& mountPath) {
  findersyncQueue_->async([this, mount = canonicalPath(mountPath)] {
    std::vector<std::string> list;
    std::shared_ptr<SyncServerPushes> pushes;
    {
      std::lock_guard g(mu_);
      // Once the volume is off the list, reports about it still in the queue are dropped by
      // change().
      const bool watched = sets_.watchPaths.erase(mount) != 0;
      // No badge is pushed for the dropped entries: the volume is gone.
      sets_.prune(mount);
      const std::string inside = mount + "/";
      // Forgotten too, or a new mount at the same path would have its first badges compared with
      // old ones.
      pushed_.erase(mount);
      for (auto it = pushed_.lower_bound(inside); it != pushed_.end() && it->first.rfind(inside, 0) == 0;) {
        it = pushed_.erase(it);
      }
      // Another mount of the machine went: the list stays as it was.
      if (!watched || clients_.empty()) return;
      list = _watchList();
      pushes = pushes_;
    }
    if (pushes) pushes->updateDirectoryWatchList(list, std::nullopt);
  });
}

// ---- the extension side --------------------------------------------------------------

void VQFSyncServer::setPushes(std::shared_ptr<SyncServerPushes> pushes) {
  // A block already running keeps its own copy of the previous object and may still send through
  // it.
  std::lock_guard g(mu_);
  pushes_ = std::move(pushes);
}

void VQFSyncServer::setRequestHandler(FinderRequestHandler handler) {
  std::lock_guard g(mu_);
  handler_ = std::move(handler);
}

void VQFSyncServer::registerClient(const std::string& client) {
  findersyncQueue_->async([this, client] {
    std::vector<std::string> list;
    std::shared_ptr<SyncServerPushes> pushes;
    {
      std::lock_guard g(mu_);
      // Registering twice adds nothing to the set but sends the list again. The client's name goes
      // with the list, whereas a mount passes none.
      clients_.insert(client);
      list = _watchList();
      pushes = pushes_;
    }
    if (pushes) pushes->updateDirectoryWatchList(list, client);
  });
}

void VQFSyncServer::clientGone(const std::string& client) {
  findersyncQueue_->async([this, client] {
    std::lock_guard g(mu_);
    clients_.erase(client);
    // Nobody hears the pushes now; the next client asks for what it shows.
    if (clients_.empty()) pushed_.clear();
  });
}

std::string VQFSyncServer::askForBadge(const std::string& path, bool isFolder) {
  const std::string p = canonicalPath(path);
  std::lock_guard g(mu_);
  return sets_.badgeForPath(p, isFolder);
}

std::uint64_t VQFSyncServer::askForMenu(const std::string& path) {
  // The sets are asked with the decomposed form, while the connection and the file system get the
  // bytes as they came.
  const std::string p = canonicalPath(path);
  if (!isAcceptableRequestPath(path)) return 0;
  const ConnectionPtr c = connectionForPath(path);
  const bool onService = c && c->connectionClass().isSubclassOf(korimoConnectionClass());
  std::uint64_t flags = 0;
  {
    std::lock_guard g(mu_);
    // The lock ends with this block, so the slower checks below do not hold up badge questions.
    flags = sets_.menuFlags(p, onService);
  }
  // A folder that is itself locked or encrypted is never offered encryption.
  if (flags & (findersync::lockedFolder | findersync::encryptedFolder)) return flags;
  if (!c) return flags;
  const auto mount = c->mountPath();
  if (!mount) return flags;
  // The mount point is read afresh here, so the path may no longer lie on it; the full path is
  // then used instead.
  std::string relative = relativePathInVolume(path, *mount).value_or(path);
  if (relative.empty()) relative = "/";
  // The file-system check last: it is the only step that may wait (on this
  // very volume), and it matters only while encryption is on.
  if (c->encryptionEnabled() && c->canEncryptPath(relative) && ::access(path.c_str(), W_OK) == 0) {
    flags |= findersync::canEncrypt;
  }
  return flags;
}

std::string VQFSyncServer::localize(const std::string& key) { return Localizer::localizedStringForKey(key); }

bool VQFSyncServer::isAcceptableRequestPath(const std::string& path) const {
  // A NUL byte would cut the text at c_str(), and access() would then test a different path from
  // the one checked here.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  // The volume test compares text only: "/mnt/v/../x" would pass as lying inside "/mnt/v".
  if (!unicode::isValidUtf8(path) || hasDotComponent(path)) return false;
  const std::string p = canonicalPath(path);
  std::lock_guard g(mu_);
  return sets_.insideWatchedVolume(p);
}

bool VQFSyncServer::request(FinderRequest request, const std::string& path) {
  const char* name = findersync::requestName(request);
  if (!isAcceptableRequestPath(path)) {
    writeLog(std::string("file-manager request ") + name + " refused: not a path on a mounted volume: " + printablePath(path));
    return false;
  }
  FinderRequestHandler handler;
  {
    std::lock_guard g(mu_);
    // Copied so that neither the log nor the main queue is reached with mu_ held.
    handler = handler_;
  }
  if (!handler) {
    writeLog(std::string("file-manager request ") + name + " refused: the application does not take requests");
    return false;
  }
  // True means only that the request was queued; what the handler makes of it is not reported
  // back.
  mainQueue()->async([handler = std::move(handler), request, path] { handler(request, path); });
  return true;
}

// ---- inspection ------------------------------------------------------------------------

bool VQFSyncServer::drain(std::chrono::milliseconds timeout) {
  // Real time: tests slow the process clock down.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  // The queue runs blocks in order, so this one is reached after everything queued before it. The
  // promise is shared because the block may still run after a timeout.
  findersyncQueue_->async([done] { done->set_value(); });
  return ran.wait_for(timeout) == std::future_status::ready;
}

PathSets VQFSyncServer::snapshot() const {
  // Returns a copy, which later changes do not touch.
  std::lock_guard g(mu_);
  return sets_;
}

std::set<std::string> VQFSyncServer::clients() const {
  std::lock_guard g(mu_);
  return clients_;
}

}  // namespace korimo

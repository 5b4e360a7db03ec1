/*
 * Hands out the receiver of badge changes: the one the installed provider answers, or one that
 * ignores every call while none is installed. The provider is looked up again on each request, so
 * a replacement takes effect at the next call to pathBadges, while references handed out earlier
 * still point to the former receiver.
 */
#include "engine/PathBadges.h"

#include <mutex>

#include "foundation/RankedMutex.h"

namespace korimo {

namespace {

// Lets callers report badges without testing whether anyone shows them. It holds no state, so one
// instance can serve all threads, and nothing reported to it is replayed to a provider installed
// later.
class DroppedBadges final : public PathBadges {
 public:
  void mounted(const std::string&) override {}
  void unmounted(const std::string&) override {}
  void addUploadPath(const MountPathRef&, const std::string&) override {}
  void addWaitPath(const MountPathRef&, const std::string&) override {}
  void addDownloadPath(const MountPathRef&, const std::string&) override {}
  void addErrorPath(const MountPathRef&, const std::string&) override {}
  void delUploadPath(const MountPathRef&, const std::string&) override {}
  void delWaitPath(const MountPathRef&, const std::string&) override {}
  void delDownloadPath(const MountPathRef&, const std::string&) override {}
  void delErrorPath(const MountPathRef&, const std::string&) override {}
  void addEncryptedPath(const MountPathRef&, const std::string&) override {}
  void addLockedPath(const MountPathRef&, const std::string&) override {}
  void addEncryptingPath(const MountPathRef&, const std::string&) override {}
  void addDecryptingPath(const MountPathRef&, const std::string&) override {}
  void delEncryptedPath(const MountPathRef&, const std::string&) override {}
  void delLockedPath(const MountPathRef&, const std::string&) override {}
  void delEncryptingPath(const MountPathRef&, const std::string&) override {}
  void delDecryptingPath(const MountPathRef&, const std::string&) override {}
};

// Guards `installed` only; never held while the provider runs.
RankedMutex providerMutex{lockRank::leaf, "PathBadges providerMutex"};
PathBadgesProvider installed;  // protected by providerMutex

}  // namespace

void setPathBadgesProvider(PathBadgesProvider provider) {
  std::lock_guard guard(providerMutex);
  // An empty provider brings the ignoring receiver back.
  installed = std::move(provider);
}

PathBadges& pathBadges() {
  PathBadgesProvider provider;
  {
    std::lock_guard guard(providerMutex);
    // Copied so that the call below runs unlocked: a provider may then take other locks or install
    // another provider without a deadlock on this mutex.
    provider = installed;
  }
  if (provider) return provider();
  static DroppedBadges dropped;
  return dropped;
}

}  // namespace korimo

#include "engine/baseConnection.h"

#include <functional>

#include "engine/AppDelegateServices.h"
#include "engine/mounts/KernelAdapters.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Constants.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/UserDefaults.h"

namespace korimo {

namespace {

// The root folder: its date is the connection's start until a change in it
// is made or seen here.
std::shared_ptr<fileAttributes> directoryAttributes() {
  FileAttributeDict d;
  d.type = FileType::directory;
  d.modificationDate = Clock::shared().now();
  return std::make_shared<fileAttributes>(d);
}

}  // namespace

baseConnection::baseConnection(const ConnectionOptions& /*options*/)
    : garbageQueue(SerialQueue::make("garbageQueue")),
      rootAttribute(directoryAttributes()),
      deltaQueue(OperationQueue::make("Delta queue", 1)),
      downloadQueue(OperationQueue::make("Download queue", maxConcurrentTransfers)),
      uploadQueue(OperationQueue::make("Upload queue", 3 * maxConcurrentTransfers)),
      fuseTimeoutQueue(OperationQueue::make("fuse timeout fix queue", 5 * maxConcurrentTransfers)),
      DetectEncrypt(OperationQueue::make("Detect encrypted folders queue", 2)),
      notify_changes_queue(SerialQueue::make("notifyChanges queue")),
      tmp_notify_file("." + newUUIDString()),
      _lastWriteOperation(Clock::shared().now()) {
  // An upload waiting for its turn in the queue looks again when one ahead
  // of it has left.
  uploadQueue->setFinishedHook(transfersChanged.notifier());
}

void baseConnection::start() {
  // The sweep holds the connection weakly: it never keeps it alive.
  std::weak_ptr<baseConnection> weak = weak_from_this();
  garbageTimer = DispatchTimer::scheduledTimer(
      static_cast<std::uint64_t>(cacheSweepInterval * 1000), garbageQueue, true,
      [weak](DispatchTimer& timer) {
        auto self = weak.lock();
        if (!self) {
          timer.invalidate();
          return;
        }
        timer.pause();
        self->sweepCachedFiles();
        timer.resume();
      });
}

baseConnection::~baseConnection() {
  // Never waits here: the last reference may drop on a thread of this very
  // connection. close() has taken the volume down already, or the owner
  // dropped a connection that was never mounted.
  if (garbageTimer) garbageTimer->invalidate();
}

const ConnectionClass& baseConnection::connectionClass() const { return baseConnectionClass(); }

bool baseConnection::isEqual(const baseConnection& other) const {
  if (className() != other.className()) return false;
  return connectionClass().optionsEqual(options(), other.options());
}

std::size_t baseConnection::hash() const { return std::hash<std::string>{}(className()); }

bool baseConnection::hasOptions(const ConnectionOptions& given) const {
  return connectionClass().optionsEqual(options(), given);
}

bool baseConnection::noAppleDouble() {
  int cached = _noAppleDouble.load();
  if (cached >= 0) return cached == 1;
  bool answer;
  if (auto saved = appDelegate().connectionAppleDouble(options(), className())) {
    answer = !*saved;
  } else {
    answer = !standardUserDefaults().boolForKey(rawValue(MountPreferencesKeys::AppleDouble));
  }
  _noAppleDouble.store(answer ? 1 : 0);
  return answer;
}

std::shared_ptr<FuseMount> baseConnection::fuse() const {
  std::lock_guard g(handlesMu_);
  return _fuse;
}

std::optional<std::string> baseConnection::favoritesItem() const {
  std::lock_guard g(handlesMu_);
  return favoritesItem_;
}

}  // namespace korimo

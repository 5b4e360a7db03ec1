#include "platform/mounts/MountWatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <memory>
#include <thread>

#include "foundation/Log.h"
#include "foundation/RankedMutex.h"
#include "platform/mounts/MountTable.h"

namespace korimo::platform {

namespace {

// How long one poll waits before the table is read again anyway.
constexpr int pollTimeoutMs = 1000;
// How long the destructor waits for the thread.
constexpr auto stopDeadline = std::chrono::seconds(5);

using MountCounts = std::map<std::string, int>;

// Reads the table through `fd` from its start. Reading through the polled
// descriptor is what re-arms POLLPRI for the next change.
MountCounts readCounts(int fd) {
  MountCounts counts;
  if (::lseek(fd, 0, SEEK_SET) < 0) return counts;
  for (auto& entry : parseMountInfo(readAllFromDescriptor(fd))) ++counts[entry.mountPoint];
  return counts;
}

// Shared by the watcher object and its thread, so that a destructor that
// gives up waiting (or runs inside a callback) leaves nothing dangling.
//
// Lock: `mu` guards `finished`. The callbacks and descriptors are set before
// the thread starts; `known` is touched by the thread alone.
struct WatchState {
  MountWatcher::Callback mounted;
  MountWatcher::Callback unmounted;
  int mountInfoFd = -1;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<std::thread::id> threadId{};
  MountCounts known;

  RankedMutex mu{lockRank::leaf, "MountWatcher mu"};
  std::condition_variable_any finishedCv;
  // protects the following
  bool finished = false;

  ~WatchState() {
    if (mountInfoFd >= 0) ::close(mountInfoFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void call(const MountWatcher::Callback& callback, const std::string& point) {
    if (!callback || stopping.load()) return;
    try {
      callback(point);
    } catch (...) {
      writeLog("mount watcher: a callback threw for " + point);
    }
  }

  void report(const MountCounts& now) {
    // A path mounted twice (stacked) counts twice: each mount and each
    // unmount of it is reported.
    for (const auto& [point, count] : now) {
      auto it = known.find(point);
      int before = it == known.end() ? 0 : it->second;
      for (int i = before; i < count; ++i) call(mounted, point);
    }
    for (const auto& [point, count] : known) {
      auto it = now.find(point);
      int after = it == now.end() ? 0 : it->second;
      for (int i = after; i < count; ++i) call(unmounted, point);
    }
    known = now;
  }

  void run() {
    threadId.store(std::this_thread::get_id());
    while (!stopping.load()) {
      pollfd fds[2] = {{mountInfoFd, POLLPRI, 0}, {wakeFd, POLLIN, 0}};
      int n = ::poll(fds, 2, pollTimeoutMs);
      if (n < 0 && errno != EINTR) {
        writeLog("mount watcher: poll failed, errno " + std::to_string(errno));
        break;
      }
      if (stopping.load()) break;
      // On a change, and after every timeout as a safety net, compare.
      report(readCounts(mountInfoFd));
    }
    std::lock_guard lock(mu);
    finished = true;
    finishedCv.notify_all();
  }
};

}  // namespace

struct MountWatcher::Impl {
  std::shared_ptr<WatchState> state;
};

MountWatcher::MountWatcher(Callback mounted, Callback unmounted) : impl_(std::make_unique<Impl>()) {
  auto state = std::make_shared<WatchState>();
  impl_->state = state;
  state->mounted = std::move(mounted);
  state->unmounted = std::move(unmounted);
  state->mountInfoFd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->mountInfoFd < 0 || state->wakeFd < 0) {
    writeLog("mount watcher: cannot watch /proc/self/mountinfo, errno " + std::to_string(errno));
    state->finished = true;
    return;
  }
  state->known = readCounts(state->mountInfoFd);
  try {
    std::thread([state] { state->run(); }).detach();
  } catch (const std::system_error& e) {
    writeLog(std::string("mount watcher: no thread: ") + e.what());
    std::lock_guard lock(state->mu);
    state->finished = true;
  }
}

MountWatcher::~MountWatcher() {
  auto state = impl_->state;
  state->stopping.store(true);
  if (state->wakeFd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(state->wakeFd, &one, sizeof one);
  }
  // Destroyed from one of its own callbacks: the thread ends as soon as the
  // callback returns.
  if (state->threadId.load() == std::this_thread::get_id()) return;
  std::unique_lock lock(state->mu);
  if (!state->finishedCv.wait_for(lock, stopDeadline, [&] { return state->finished; })) {
    writeLog("mount watcher: thread did not stop in time; it ends after its callback");
  }
}

}  // namespace korimo::platform

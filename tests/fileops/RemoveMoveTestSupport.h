// Shared pieces of the removal, move and write-cache tests: cache entries
// put in a chosen state with a real local file, and a stand-in for a
// running transfer that behaves like the transfer jobs toward a stop
// request.
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Clock.h"

namespace korimo::test {

// Runs the process clock `scale` times faster for the life of the object.
class FastClock {
 public:
  explicit FastClock(double scale) { Clock::shared().setScale(scale); }
  ~FastClock() { Clock::shared().setScale(1.0); }
  FastClock(const FastClock&) = delete;
  FastClock& operator=(const FastClock&) = delete;
};

// A cache entry for `path` in `state`, holding `bytes` in its local file,
// filed in the connection's cache (a pending one also gets its due time).
inline std::shared_ptr<cacheObj> putEntry(const std::shared_ptr<baseConnection>& connection,
                                          const std::string& path, cacheObjState state,
                                          const std::string& bytes = "local data") {
  const bool forWrite = state != cacheObjState::none && state != cacheObjState::downloadInProgress;
  auto entry = cacheObj::make(connection, forWrite);
  std::ofstream(entry->localUrl(), std::ios::binary) << bytes;
  entry->setUnencryptedPath(path);
  entry->setState(state);
  connection->cachedFiles.set(path, entry);
  if (state == cacheObjState::writeInProgress) connection->scheduleUpload(path);
  return entry;
}

// Stands in for the running transfer of `entry`: once the entry's stop flag
// is set it waits `reaction` real time and then ends the transfer the way
// the jobs do (an upload goes back to writeInProgress, a download becomes
// idle). A negative reaction never reacts. `finishAfter` (when positive)
// ends a download on its own after that much real time.
class FakeTransfer {
 public:
  FakeTransfer(std::shared_ptr<cacheObj> entry, std::chrono::milliseconds reaction,
               std::chrono::milliseconds finishAfter = std::chrono::milliseconds(-1))
      : entry_(std::move(entry)), thread_([this, reaction, finishAfter] { run(reaction, finishAfter); }) {}
  ~FakeTransfer() {
    quit_ = true;
    thread_.join();
  }
  FakeTransfer(const FakeTransfer&) = delete;
  FakeTransfer& operator=(const FakeTransfer&) = delete;

 private:
  void run(std::chrono::milliseconds reaction, std::chrono::milliseconds finishAfter) {
    const auto start = std::chrono::steady_clock::now();
    while (!quit_) {
      const cacheObjState state = entry_->state();
      if (finishAfter.count() >= 0 && std::chrono::steady_clock::now() - start >= finishAfter &&
          state == cacheObjState::downloadInProgress) {
        entry_->setState(cacheObjState::none);
        return;
      }
      if (reaction.count() >= 0 && entry_->stopTransfer()) {
        std::this_thread::sleep_for(reaction);
        entry_->setState(state == cacheObjState::uploadInProgress ? cacheObjState::writeInProgress
                                                                  : cacheObjState::none);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::shared_ptr<cacheObj> entry_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// The due time of `path`, or none.
inline std::optional<Time> dueAt(const std::shared_ptr<baseConnection>& connection, const std::string& path) {
  return synchronizedOn(connection->waitingUploads, [&]() -> std::optional<Time> {
    auto it = connection->waitingUploads.entries.find(path);
    if (it == connection->waitingUploads.entries.end()) return std::nullopt;
    return it->second;
  });
}

// Whether `path` has a due time.
inline bool isDue(const std::shared_ptr<baseConnection>& connection, const std::string& path) {
  return dueAt(connection, path).has_value();
}

// Whether the due time of `path` lies `seconds` after some moment between
// `from` and `to` (the span in which it was set).
inline bool isDueAfter(const std::shared_ptr<baseConnection>& connection, const std::string& path,
                       double seconds, Time from, Time to) {
  auto due = dueAt(connection, path);
  if (!due) return false;
  return secondsBetween(from, *due) >= seconds - 1e-6 && secondsBetween(to, *due) <= seconds + 1e-6;
}

}  // namespace korimo::test

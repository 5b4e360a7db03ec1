/*
 * Runs a watcher against real mounts and checks what it reports, how fast it stops, and that it
 * can be destroyed from its own callback. The callbacks arrive on another thread while the test
 * waits, so what they share with the test is guarded by a mutex and announced through a condition
 * variable. A watcher has to exist before the volume is mounted, because mounts already there at
 * its start are not reported.
 */
#include "platform/mounts/MountWatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/fuse/MountedVolume.h"
#include "support/TempDir.h"

namespace korimo::platform {
namespace {

// What a watcher reported, in order ("+path" mounted, "-path" unmounted).
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  // The callback keeps a pointer to this object, so a Reports must outlive the watcher that uses
  // it. Declaring it before the watcher ensures that.
  MountWatcher::Callback recorder(char sign) {
    return [this, sign](const std::string& point) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(sign + point);
      cv.notify_all();
    };
  }
  bool waitFor(const std::string& line) {
    std::unique_lock<std::mutex> lock(mu);
    // The search covers all lines so far, so a report that came before the wait counts too. The
    // answer is false if the line has not come within 15 seconds.
    return cv.wait_for(lock, std::chrono::seconds(15),
                       [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
};

TEST(MountWatcherTest, ReportsAVolumeThatComesAndGoes) {
  if (auto why = test::fuseUnavailableReason()) GTEST_SKIP() << *why;
  test::TempDir dir;
  Reports reports;
  MountWatcher watcher(reports.recorder('+'), reports.recorder('-'));
  test::MountedVolume volume(dir / "Watched Volume");
  const std::string mountedLine = std::string(1, '+').append(volume.path.string());
  const std::string unmountedLine = std::string(1, '-').append(volume.path.string());
  ASSERT_TRUE(volume.mount());
  EXPECT_TRUE(reports.waitFor(mountedLine));
  volume.fs->unmount();
  EXPECT_TRUE(reports.waitFor(unmountedLine));
  // Other tests may mount and unmount meanwhile: only this path counts.
  std::lock_guard<std::mutex> lock(reports.mu);
  // The watcher is still running and may add lines, so the lock stays held while they are read.
  std::vector<std::string> ours;
  for (const auto& line : reports.lines) {
    if (line.substr(1) == volume.path.string()) ours.push_back(line);
  }
  // Comparing the whole list also catches a doubled report or a wrong order, which the waits above
  // would let pass.
  EXPECT_EQ(ours,
            (std::vector<std::string>{mountedLine, unmountedLine}));
  for (const auto& line : reports.lines) {
    EXPECT_NE(line, "+/") << "mounts present at the start are no news";
    EXPECT_NE(line, "+/proc") << "mounts present at the start are no news";
  }
}

TEST(MountWatcherTest, StopsWithoutWaitingForItsPollTimeout) {
  auto start = std::chrono::steady_clock::now();
  {
    // Destroyed at the end of this block, so the measured time covers both start and stop.
    MountWatcher watcher([](const std::string&) {}, [](const std::string&) {});
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(MountWatcherTest, ACallbackMayDestroyTheWatcher) {
  if (auto why = test::fuseUnavailableReason()) GTEST_SKIP() << *why;
  test::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<MountWatcher> watcher;
  bool destroyed = false;
  {
    // A foreign mount could trigger the callback before the assignment is done. Holding the lock
    // makes the callback wait until the pointer is filled, so it cannot find it empty and destroy
    // nothing.
    std::lock_guard<std::mutex> lock(mu);
    watcher = std::make_unique<MountWatcher>(
        [&](const std::string&) {
          std::unique_ptr<MountWatcher> self;
          {
            std::lock_guard<std::mutex> inner(mu);
            self = std::move(watcher);
          }
          // The destructor runs here on the thread that delivers the callback, so it must not wait
          // for that thread to end. The lines below still use the captured references, so the
          // callable has to stay alive until it returns. The lock is not held during the
          // destruction.
          self.reset();
          std::lock_guard<std::mutex> inner(mu);
          destroyed = true;
          cv.notify_all();
        },
        [](const std::string&) {});
  }
  test::MountedVolume volume(dir / "Volume");
  ASSERT_TRUE(volume.mount());
  std::unique_lock<std::mutex> lock(mu);
  // If the destructor blocked on its own thread, the flag would stay false and the wait would end
  // after 15 seconds.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(15), [&] { return destroyed; }));
}

}  // namespace
}  // namespace korimo::platform

// The stored record of a pending upload goes exactly when its data is
// dropped on purpose (and then nothing comes back at the next start), and
// stays, with the data, wherever a drop would lose unsent changes: the
// expiry sweep and a remote change seen by the attribute check.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/EngineTestSupport.h"
#include "engine/uploads/PendingUploadStore.h"
#include "engine/cache/cacheObj.h"
#include "foundation/UserDefaults.h"
#include "support/FileContents.h"
#include "support/FrozenClock.h"
#include "support/TestRemoteConnection.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

// The hourly sweep, run by hand (it is protected; a pointer to it taken in a
// derived class may be called on any connection).
struct Sweep : TestRemoteConnection {
  static void run(baseConnection& c) { (c.*(&Sweep::sweepCachedFiles))(); }
};

bool hasRecord(const std::string& file) {
  auto stored = standardUserDefaults().objectForKey("TestRemoteConnection.uploads");
  return stored && stored->is_object() && stored->contains(file);
}

class UploadRecordCleanup : public ::testing::Test {
 protected:
  void SetUp() override { c_ = TestRemoteConnection::make("/bucket"); }
  void TearDown() override {
    c_->stopUploads.store(true);
    c_->uploadQueue->waitUntilAllOperationsAreFinished(std::chrono::seconds(20));
  }
  // A file written here and waiting for its upload.
  std::shared_ptr<cacheObj> pendingWrite(const std::string& path, const std::string& bytes) {
    EXPECT_EQ(c_->writeFile(path, nullptr, bytes.data(), bytes.size(), 0, nullptr), static_cast<long>(bytes.size()));
    auto entry = c_->cachedFile(path);
    EXPECT_TRUE(entry && entry->state() == cacheObjState::writeInProgress);
    EXPECT_TRUE(entry && hasRecord(entry->localUrl()));
    return entry;
  }
  // What the next start of the program would bring back.
  std::size_t restoredAtNextStart() {
    auto next = TestRemoteConnection::make("/bucket");
    const std::size_t restored = restorePendingUploads(next);
    next->stopUploads.store(true);
    return restored;
  }

  RecordingShell shell_;
  FrozenClock clock_;
  std::shared_ptr<TestRemoteConnection> c_;
};

TEST_F(UploadRecordCleanup, ADeliberateDropTakesRecordDueTimeAndFile) {
  // A waiting write and a failed upload, each dropped as a removal drops it.
  for (cacheObjState state : {cacheObjState::writeInProgress, cacheObjState::uploadError}) {
    const std::string path = state == cacheObjState::uploadError ? "/failed.txt" : "/waiting.txt";
    auto entry = pendingWrite(path, "unsent");
    if (state == cacheObjState::uploadError) synchronizedOn(c_->cachedFiles, [&] { entry->setState(state); });
    const std::string file = entry->localUrl();
    synchronizedOn(c_->cachedFiles, [&] { c_->updateCachedFileEntry(path, true); });

    EXPECT_FALSE(c_->cachedFile(path)) << path;
    EXPECT_FALSE(hasRecord(file)) << path;
    EXPECT_EQ(c_->waitingUploads.count(), 0u) << path;
    entry.reset();
    EXPECT_FALSE(fs::exists(file)) << path << ": the dropped data stays behind";
    EXPECT_EQ(restoredAtNextStart(), 0u) << path << ": the dropped write would come back";
  }
  EXPECT_EQ(c_->callCount(RemoteCall::upload), 0u);
}

TEST_F(UploadRecordCleanup, UnsentChangesSurviveExpiryAndARemoteChange) {
  auto entry = pendingWrite("/keep.txt", "local edit");
  const std::string file = entry->localUrl();
  FileAttributeDict seen;
  seen.type = FileType::regular;
  seen.size = 3;
  entry->setOldAttributes(seen);

  // An idle copy next to it, to show that the same calls do drop that one.
  c_->addFile("/idle.txt", "remote");
  char buffer[16];
  Error error;
  Clock::shared().setScale(50);  // the read's wait runs on the process clock
  ASSERT_EQ(c_->readFile(std::string("/idle.txt"), nullptr, buffer, sizeof buffer, 0, &error), 6) << error;
  Clock::shared().setScale(1e-9);
  auto idle = c_->cachedFile("/idle.txt");
  ASSERT_TRUE(idle && idle->state() == cacheObjState::none);
  const std::string idleFile = idle->localUrl();
  idle.reset();

  // Nine hours unread: the sweep takes the idle copy only.
  clock_.advance(std::chrono::hours(9));
  Sweep::run(*c_);
  EXPECT_FALSE(c_->cachedFile("/idle.txt"));
  // The copy's file goes with the entry's last holder (the finished download
  // job may still hold it for a moment).
  EXPECT_TRUE(eventually([&] { return !fs::exists(idleFile); }));
  ASSERT_EQ(c_->cachedFile("/keep.txt"), entry);

  // The remote object changed meanwhile: the local changes still win.
  FileAttributeDict changed = seen;
  changed.size = 99;
  c_->checkCacheFileChange("/keep.txt", changed);
  EXPECT_EQ(c_->cachedFile("/keep.txt"), entry);
  EXPECT_EQ(entry->state(), cacheObjState::writeInProgress);
  EXPECT_TRUE(hasRecord(file));
  EXPECT_EQ(test::fileContents(file), "local edit");
  EXPECT_GE(c_->waitingUploads.count(), 1u);
}

}  // namespace
}  // namespace korimo::test

// Unmounting without a volume: what happens to the file cache, what an
// unmount of a connection that is not mounted does (nearly nothing), the
// explicit teardown, and the end of a connection on one of its own threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/ConnectionRegistry.h"
#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "support/FrozenClock.h"
#include "engine/EngineTestSupport.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

TEST(UnmountCache, KeepsLocalChangesAndDropsTheRest) {
  RecordingShell shell;
  auto c = subConnectionClass().makeConnection(bucket("photos"));
  struct Case {
    const char* key;
    cacheObjState state;
    bool stays;
  };
  const Case cases[] = {
      {"/pending.txt", cacheObjState::writeInProgress, true},
      {"/uploading.txt", cacheObjState::uploadInProgress, true},
      {"/failed.txt", cacheObjState::uploadError, true},
      {"/idle.txt", cacheObjState::none, false},
      {"/downloading.txt", cacheObjState::downloadInProgress, false},
      {"/.DS_Store", cacheObjState::writeInProgress, false},  // an ignored name goes whatever its state
  };
  std::map<std::string, std::string> files;
  for (const auto& k : cases) files[k.key] = entryWithFile(c, k.key, k.state)->localUrl();
  c->setMountTime(Clock::shared().now());

  c->unmount();
  EXPECT_FALSE(c->mountTime()) << "cleared when the cache held entries";
  EXPECT_TRUE(c->stopDownloads.load());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    EXPECT_EQ(c->cachedFiles.get(k.key) != nullptr, k.stays);
    EXPECT_EQ(fs::exists(files[k.key]), k.stays);
  }
}

TEST(UnmountCache, NotMountedWithEmptyCacheChangesOnlyTheStopFlag) {
  RecordingShell shell;
  auto c = subConnectionClass().connectionForOptions(bucket("photos"), false);
  auto when = Clock::shared().now();
  c->setMountTime(when);
  c->setMountPath("/nowhere/at/all");
  auto started = std::chrono::steady_clock::now();
  c->unmount();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "nothing to wait for";
  EXPECT_EQ(c->mountTime(), when);
  EXPECT_EQ(c->mountPath(), std::optional<std::string>("/nowhere/at/all"));
  EXPECT_TRUE(c->stopDownloads.load());
  EXPECT_FALSE(c->stopUploads.load());
  EXPECT_EQ(subConnectionClass().mountedConnections().size(), 1u) << "the unmount notice removes it, not this";
}

TEST(ConnectionLifetime, CloseStopsForgetsAndIsSafeTwice) {
  RecordingShell shell;
  auto c = subConnectionClass().connectionForOptions(bucket("photos"), false);
  subConnectionClass().connectionForOptions(bucket("photos"), true);
  auto pending = entryWithFile(c, "/pending.txt", cacheObjState::writeInProgress);
  const std::string pendingFile = pending->localUrl();
  pending.reset();

  c->close();
  c->close();
  EXPECT_TRUE(c->stopUploads.load());
  EXPECT_TRUE(c->stopDownloads.load());
  EXPECT_TRUE(subConnectionClass().mountedConnections().empty());
  EXPECT_TRUE(subConnectionClass().knownConnections().empty());
  EXPECT_EQ(c->cachedFiles.count(), 0u);
  EXPECT_TRUE(fs::exists(pendingFile)) << "a file waiting for upload is kept for a later restore";
}

// The last reference may go on a thread of the connection itself: its end
// waits for nothing, so that thread is not stuck waiting on itself.
TEST(ConnectionLifetime, LastReferenceMayDropOnItsOwnQueue) {
  RecordingShell shell;
  auto c = subConnectionClass().makeConnection(bucket("photos"));
  c->close();
  auto queue = c->deltaQueue;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const int before = liveSubConnections().load();
  auto holder = std::make_shared<ConnectionPtr>(std::move(c));
  queue->addOperation([holder, ended] {
    holder->reset();  // the last reference
    ended->store(true);
  });
  holder.reset();
  EXPECT_TRUE(eventually([&] { return ended->load(); }, std::chrono::seconds(3)));
  EXPECT_TRUE(eventually([&] { return liveSubConnections().load() == before - 1; }, std::chrono::seconds(3)));
}

}  // namespace
}  // namespace korimo::test

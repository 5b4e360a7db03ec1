// The engine's one-time set-up: the two process-wide timers, the choice of
// the mount route and the handlers of the mount notices (driven here by
// posting the FUSE layer's notifications and calling the handlers).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/AppDelegateServices.h"
#include "engine/ConnectionRegistry.h"
#include "engine/EngineGlobals.h"
#include "engine/ClassSetup.h"
#include "engine/mounts/MountObservers.h"
#include "engine/baseConnection.h"
#include "filemanager/VQFSyncServer.h"
#include "support/RecordingSyncServer.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Constants.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "kernel/fuse/FuseFileSystem.h"
#include "support/FrozenClock.h"
#include "support/TempDir.h"
#include "engine/EngineTestSupport.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

// Counts the polls and upload-pump calls it gets; a poll can be held.
class CountingConnection : public SubConnection {
 public:
  using SubConnection::SubConnection;
  PathSet newPathSet() override {
    ++polls;
    while (holdPolls.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return {};
  }
  void pumpWaitingUploads() override { ++pumps; }
  std::atomic<int> polls{0};
  std::atomic<int> pumps{0};
  std::atomic<bool> holdPolls{false};
};

std::shared_ptr<CountingConnection> counting(const std::string& name) {
  return std::make_shared<CountingConnection>(bucket(name), subConnectionClass());
}

class ClassSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_shared<RecordingSyncServer>();
    VQFSyncServer::setSharedInstance(server_);
  }
  // The calls about `path` (the mount watcher also reports the mounts that
  // other processes make meanwhile).
  std::vector<std::string> callsAbout(const std::string& path) {
    std::vector<std::string> out;
    for (auto& call : server_->calls()) {
      if (call.find(path) != std::string::npos) out.push_back(call);
    }
    return out;
  }
  // The FUSE layer's notice for `path`.
  static void postFuse(const char* name, const nlohmann::json& userInfo) {
    NotificationCenter::defaultCenter().post(Notification{name, nullptr, userInfo});
  }

  RecordingShell shell_;
  std::shared_ptr<RecordingSyncServer> server_;
};

TEST_F(ClassSetupTest, ForcedHvdRouteAndOneSetUpPerProcess) {
  standardUserDefaults().setBool(true, forceHVDMountKey);
  EXPECT_FALSE(classSetupDone());
  baseConnectionClass().classSetup();
  subConnectionClass().classSetup();  // any class, any number of times
  EXPECT_TRUE(classSetupDone());
  EXPECT_FALSE(osxfuseUsable());

  // The observers are registered once: one notice, one message.
  postFuse(fuseDidUnmountNotification, {{"mountPath", "/nowhere"}});
  ASSERT_TRUE(flushMainQueue());
  EXPECT_EQ(callsAbout("/nowhere"), std::vector<std::string>{"unmounted /nowhere"});
}

TEST_F(ClassSetupTest, TimersServeEveryConnectionOnceAndSkipABusyPoll) {
  FrozenClock clock;
  baseConnectionClass().classSetup();
  auto a = counting("a");
  auto b = counting("b");
  auto aTwin = counting("a");  // equal to a: served once with it
  auto windowOnly = counting("w");
  addToMountedList(a);
  addToKnownList(a);
  addToKnownList(aTwin);
  addToKnownList(b);
  shell_.shell->windows.push_back(std::make_shared<FakeEncryptWindow>(windowOnly));

  clock.advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(eventually([&] { return a->pumps.load() == 1 && b->pumps.load() == 1 && windowOnly->pumps.load() == 1; }));
  clock.advance(std::chrono::milliseconds(14000));
  ASSERT_TRUE(eventually([&] { return a->polls.load() == 1 && b->polls.load() == 1 && windowOnly->polls.load() == 1; }));
  settle();
  EXPECT_EQ(aTwin->polls.load() + aTwin->pumps.load(), 0) << "equal connections count once";
  EXPECT_EQ(a->polls.load(), 1);

  // A poll still running makes the next firing skip that connection.
  b->holdPolls.store(true);
  clock.advance(std::chrono::milliseconds(15000));
  ASSERT_TRUE(eventually([&] { return a->polls.load() == 2 && b->polls.load() == 2; }));
  clock.advance(std::chrono::milliseconds(15000));
  ASSERT_TRUE(eventually([&] { return a->polls.load() == 3; }));
  settle();
  EXPECT_EQ(b->polls.load(), 2);
  b->holdPolls.store(false);
}

TEST_F(ClassSetupTest, FailedMountIsCleanedUpLikeAnUnmount) {
  baseConnectionClass().classSetup();
  auto shell = std::make_shared<RecordingAppDelegateServices>();
  setAppDelegate(shell);
  TempDir dir;
  const std::string path = (dir.path() / "vol").string();
  fs::create_directory(path);
  auto c = subConnectionClass().connectionForOptions(bucket("a"), false);
  c->setMountPath(path);
  NotificationRecorder notes({attachedPluginsDidChangeNotification});

  postFuse(fuseMountFailedNotification, {{"mountPath", path}, {"error", "no permission"}});
  ASSERT_TRUE(flushMainQueue());
  EXPECT_TRUE(subConnectionClass().mountedConnections().empty());
  EXPECT_TRUE(eventually([&] { return !fs::exists(path); }));
  EXPECT_TRUE(eventually([&] { return c->stopDownloads.load(); })) << "it was unmounted";
  ASSERT_TRUE(flushMainQueue());
  EXPECT_EQ(notes.count(attachedPluginsDidChangeNotification), 1);
  EXPECT_EQ(callsAbout(path), std::vector<std::string>{"unmounted " + path});
  // The mount had been taken for started: the user is told here, once,
  // with the volume's name and the cause.
  ASSERT_TRUE(flushMainQueue());
  {
    std::lock_guard hold(shell->mu);
    ASSERT_EQ(shell->alerts.size(), 1u);
    EXPECT_EQ(shell->alerts[0].message, "The volume could not be mounted");
    EXPECT_NE(shell->alerts[0].detail.find("“" + c->volumeName() + "”"), std::string::npos) << shell->alerts[0].detail;
    EXPECT_NE(shell->alerts[0].detail.find("no permission"), std::string::npos) << shell->alerts[0].detail;
  }

  // The FUSE layer's and the watcher's notices for one volume: the second
  // only repeats the message to the file-manager server.
  volumeUnmounted(path);
  ASSERT_TRUE(flushMainQueue());
  EXPECT_EQ(notes.count(attachedPluginsDidChangeNotification), 1);
  EXPECT_EQ(callsAbout(path).size(), 2u);
  {
    std::lock_guard hold(shell->mu);
    EXPECT_EQ(shell->alerts.size(), 1u) << "told once";
  }
  setAppDelegate(nullptr);
}

TEST_F(ClassSetupTest, NoticesWithoutAUsablePathAreIgnored) {
  baseConnectionClass().classSetup();
  for (const char* name : {fuseDidMountNotification, fuseDidUnmountNotification,
                           fuseMountFailedNotification}) {
    postFuse(name, nullptr);
    postFuse(name, {{"mountPath", 5}});
    postFuse(name, {{"path", "/x"}});
  }
  ASSERT_TRUE(flushMainQueue());
  EXPECT_TRUE(callsAbout("/x").empty());
}

// A folder that is still a mount point, or not empty, is never removed.
TEST_F(ClassSetupTest, UnmountNoticeRemovesOnlyAnEmptyFolder) {
  TempDir dir;
  const std::string path = (dir.path() / "vol").string();
  fs::create_directory(path);
  std::ofstream(path + "/user file") << "keep me";
  auto c = subConnectionClass().connectionForOptions(bucket("a"), false);
  c->setMountPath(path);
  volumeUnmounted(path);
  EXPECT_TRUE(subConnectionClass().mountedConnections().empty());
  EXPECT_TRUE(eventually([&] { return c->stopDownloads.load(); }));
  settle(std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::exists(path + "/user file"));
}

TEST_F(ClassSetupTest, MountedNoticeFinishesTheMount) {
  FrozenClock clock;
  setOsxfuseUsable(false);
  TempDir dir;
  const std::string path = (dir.path() / "vol").string();
  fs::create_directory(path);
  auto c = subConnectionClass().connectionForOptions(bucket("a"), false);
  c->setMountPath(path);
  c->setMountViaUI(true);

  auto add = [&](const std::string& key, cacheObjState state, bool forWrite) {
    auto entry = cacheObj::make(c, forWrite);
    if (entry->state() != state) entry->setState(state);
    c->cachedFiles.set(key, entry);
  };
  add("/waiting", cacheObjState::writeInProgress, true);
  add("/uploading", cacheObjState::uploadInProgress, true);
  add("/failed", cacheObjState::uploadError, true);
  add("/idle", cacheObjState::none, false);
  synchronizedOn(c->encryptorPathMap, [&] { c->lockedPaths.insert("/locked"); });

  volumeMounted(path);
  auto seen = callsAbout(path);
  for (const std::string& expected :
       {"addWaitPath " + path + "/waiting", "addUploadPath " + path + "/uploading",
        "addErrorPath " + path + "/failed", "addLockedPath " + path + "/locked", "mounted " + path}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end()) << expected;
  }
  EXPECT_EQ(seen.size(), 5u);

  // 0.2 s later the volume is revealed; 1 s later the favourite step runs
  // (it adds none to a volume that is not mounted any more).
  clock.advance(std::chrono::milliseconds(300));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard g(shell_.shell->mu);
    return shell_.shell->revealed == std::vector<std::string>{path};
  }));
  clock.advance(std::chrono::milliseconds(1000));
  settle(std::chrono::milliseconds(200));
  EXPECT_FALSE(c->favoritesItem());
}

}  // namespace
}  // namespace korimo::test

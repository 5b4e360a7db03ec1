// Real mounts on both routes (the FUSE layer and the HVD library): mounting
// through the class, what the system and the registry see, the follow-up
// work after the volume came up, unmounting by the program, by the user with
// the upload warning, and by somebody else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <dirent.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <future>
#include <thread>

#include "engine/ConnectionRegistry.h"
#include "engine/EngineGlobals.h"
#include "engine/mounts/MountObservers.h"
#include "engine/baseConnection.h"
#include "filemanager/VQFSyncServer.h"
#include "foundation/Constants.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/OperationQueue.h"
#include "foundation/UserDefaults.h"
#include "platform/mounts/MountTable.h"
#include "platform/xdg/XdgPaths.h"
#include "support/FileContents.h"
#include "support/FrozenClock.h"
#include "support/TestRemoteConnection.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "engine/RouteMountTest.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class MountTest : public RouteMountTest {
 protected:
  void SetUp() override {
    RouteMountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    connection_->addFile("/hello.txt", "hello");
    std::lock_guard g(shell_.shell->mu);
    shell_.shell->savedConnections = nlohmann::json::array(
        {{{"MountFSClassName", "TestRemoteConnection"}, {"MountFSOptions", options()}}});
  }

  std::vector<std::string> serverCalls() { return server_->calls(); }
};

TEST_P(MountTest, MountsServesAndUnmounts) {
  const std::string path = mountAndWait();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path, volumesFolder() + "/bucket");
  EXPECT_TRUE(connection_->isMounted());
  EXPECT_TRUE(testRemoteConnectionClass().isMounted(options()));
  EXPECT_TRUE(connection_->mountTime());
  {
    std::lock_guard g(shell_.shell->mu);
    EXPECT_EQ(shell_.shell->savedConnections[0][mountAutoMountKey], true);
  }

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(path.c_str(), &vfs), 0) << std::strerror(errno);
  EXPECT_GT(vfs.f_bsize, 0u);

  // The follow-up of the mounted notice: the file-manager server hears of
  // the volume, a mount asked for from the user interface is revealed.
  EXPECT_TRUE(eventually([&] { return contains(serverCalls(), "mounted " + path); }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard g(shell_.shell->mu);
    return contains(shell_.shell->revealed, path);
  }));

  // Mounting again changes nothing.
  EXPECT_TRUE(testRemoteConnectionClass().mount(options(), true));
  EXPECT_EQ(connection_->mountPath(), path);

  connection_->unmount();
  EXPECT_FALSE(connection_->isMounted());
  EXPECT_EQ(connection_->mountPath(), path) << "the last mount point is kept";
  EXPECT_TRUE(eventually([&] { return !platform::isMountPoint(path); }));
  // The unmounted notice takes it out of the registry and removes the
  // then empty mount folder.
  EXPECT_TRUE(eventually([&] { return !fs::exists(path); }));
  EXPECT_TRUE(eventually([&] { return contains(serverCalls(), "unmounted " + path); }));
  EXPECT_TRUE(eventually([&] { return testRemoteConnectionClass().mountedConnections().empty(); }));
  EXPECT_TRUE(connection_->stopDownloads.load());
}

// The favourite step runs 1 s after the mounted notice: always for an HVD
// volume, for a FUSE volume only when it is mounted as a network volume.
TEST_P(MountTest, SidebarFavouriteFollowsTheRouteAndGoesAtUnmount) {
  const std::string path = mountAndWait();
  ASSERT_FALSE(path.empty());
  if (GetParam() == Route::fuse) {
    Clock::shared().advance(std::chrono::seconds(2));
    settle(std::chrono::milliseconds(400));
    EXPECT_FALSE(connection_->favoritesItem());
    return;
  }
  ASSERT_TRUE(eventually([&] { return connection_->favoritesItem().has_value(); }));
  auto bookmarks = fs::path(platform::configHome()) / "gtk-3.0" / "bookmarks";
  auto read = [&] {
    std::ifstream in(bookmarks);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_NE(read().find(*connection_->favoritesItem()), std::string::npos);
  auto item = *connection_->favoritesItem();
  connection_->unmount();
  EXPECT_FALSE(connection_->favoritesItem());
  EXPECT_EQ(read().find(item), std::string::npos);
}

// Somebody else unmounts the volume: the mount watcher (and the FUSE layer)
// tell the engine, which forgets the connection and removes the folder.
TEST_P(MountTest, ExternalUnmountIsNoticed) {
  const std::string path = mountAndWait();
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(eventually([&] { return contains(serverCalls(), "mounted " + path); }));

  ASSERT_EQ(runCommand({"fusermount3", "-u", path}), 0);
  EXPECT_TRUE(eventually([&] { return testRemoteConnectionClass().mountedConnections().empty(); }));
  EXPECT_TRUE(eventually([&] { return !connection_->isMounted(); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(path); }));
  EXPECT_TRUE(eventually([&] { return contains(serverCalls(), "unmounted " + path); }));
  EXPECT_FALSE(testRemoteConnectionClass().isMounted(options()));
}

// A notice that a path went away while another volume is (again) mounted
// there removes no file: the folder is only ever removed with rmdir once it
// is no longer a mount point.
TEST_P(MountTest, StaleUnmountNoticeDeletesNothingThroughALiveMount) {
  const std::string path = mountAndWait();
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(eventually([&] { return contains(serverCalls(), "mounted " + path); }));

  // The live volume leaves the registry; a stale connection claims its path.
  removeFromMountedList(connection_.get());
  auto stale = subConnectionClass().connectionForOptions(bucket("stale"), false);
  stale->setMountPath(path);
  connection_->clearCallLog();

  volumeUnmounted(path);
  EXPECT_TRUE(eventually([&] { return subConnectionClass().mountedConnections().empty(); }));
  settle(std::chrono::milliseconds(300));
  EXPECT_TRUE(platform::isMountPoint(path));
  EXPECT_TRUE(connection_->exists("/hello.txt"));
  EXPECT_EQ(connection_->callCount(RemoteCall::removeItem), 0u);
  EXPECT_EQ(connection_->callCount(RemoteCall::removeDirectory), 0u);
  EXPECT_TRUE(connection_->isMounted());
}

// The notices of an earlier volume at the same path (the FUSE layer's and
// the mount table's, both by path) may come after the connection mounted
// there again: they leave the standing volume and its connection alone,
// which go on serving files.
TEST_P(MountTest, LateNoticesOfAnEarlierVolumeLeaveTheStandingOneMounted) {
  const std::string path = mountAndWait();
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(eventually([&] { return contains(serverCalls(), "mounted " + path); }));

  volumeUnmounted(path);
  mountFailed(path, std::string("the volume went away before the kernel started it"));
  ASSERT_TRUE(flushMainQueue());
  settle(std::chrono::milliseconds(300));
  EXPECT_TRUE(platform::isMountPoint(path));
  EXPECT_TRUE(connection_->isMounted());
  EXPECT_FALSE(connection_->stopDownloads.load());
  EXPECT_EQ(testRemoteConnectionClass().mountedConnections().size(), 1u);
  EXPECT_FALSE(contains(serverCalls(), "unmounted " + path));
  std::ifstream in(path + "/hello.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
  {
    std::lock_guard g(shell_.shell->mu);
    EXPECT_TRUE(shell_.shell->alerts.empty()) << "no mount failure is told";
  }
}

// A saved connection the program knows (one mounted at the start, say) is
// the same object when the user mounts it again after unmounting it: its
// volume serves files again, on the same path, and downloads what it has no
// copy of. A late notice of the volume before leaves the new one alone.
TEST_P(MountTest, AConnectionMountedAgainAfterItsUnmountServesItsFiles) {
  addToKnownList(connection_);
  const std::string path = mountAndWait();
  ASSERT_FALSE(path.empty());
  connection_->unmount();
  ASSERT_TRUE(eventually([&] { return testRemoteConnectionClass().mountedConnections().empty(); }));
  ASSERT_TRUE(eventually([&] { return !fs::exists(path); }));

  ASSERT_EQ(mountAndWait(), path);
  EXPECT_EQ(testRemoteConnectionClass().mountedConnections(), std::vector<ConnectionPtr>{connection_});
  volumeUnmounted(path);
  ASSERT_TRUE(flushMainQueue());
  connection_->addFile("/later.txt", "written elsewhere");
  EXPECT_EQ(readWholeFile(path + "/hello.txt"), "hello");
  EXPECT_EQ(readWholeFile(path + "/later.txt"), "written elsewhere");
  EXPECT_TRUE(connection_->isMounted());
}

// The user's unmount asks first while uploads are unfinished: "no" keeps
// the volume, "yes" unmounts it.
TEST_P(MountTest, UnmountWithWarningAsksWhileUploadsWait) {
  const std::string path = mountAndWait();
  ASSERT_FALSE(path.empty());
  NotificationRecorder notes({attachedPluginsDidChangeNotification});
  connection_->waitingUploads.set("/hello.txt", Clock::shared().now() + std::chrono::hours(1));
  {
    std::lock_guard g(shell_.shell->mu);
    shell_.shell->alertAnswer = RDLAnswer::no;
  }
  testRemoteConnectionClass().unmountWithWarning(options());
  ASSERT_TRUE(flushMainQueue());
  {
    std::lock_guard g(shell_.shell->mu);
    ASSERT_EQ(shell_.shell->alerts.size(), 1u);
    EXPECT_EQ(shell_.shell->alerts[0].buttons, RDLAnswer::yes | RDLAnswer::no);
    EXPECT_EQ(shell_.shell->alerts[0].message, "Some files are still being uploaded");
    EXPECT_NE(shell_.shell->alerts[0].detail, "someUploadingDetail3");
    shell_.shell->alertAnswer = RDLAnswer::yes;
  }
  EXPECT_GE(notes.count(attachedPluginsDidChangeNotification), 1);
  EXPECT_TRUE(connection_->isMounted());
  EXPECT_TRUE(platform::isMountPoint(path));

  testRemoteConnectionClass().unmountWithWarning(options());
  EXPECT_FALSE(connection_->isMounted());
  EXPECT_TRUE(eventually([&] { return !platform::isMountPoint(path); }));
  std::lock_guard g(shell_.shell->mu);
  EXPECT_EQ(shell_.shell->alerts.size(), 2u);
}

TEST_P(MountTest, UnmountWithoutPendingUploadsDoesNotAsk) {
  const std::string path = mountAndWait();
  ASSERT_FALSE(path.empty());
  testRemoteConnectionClass().unmountWithWarning(options());
  EXPECT_FALSE(connection_->isMounted());
  std::lock_guard g(shell_.shell->mu);
  EXPECT_TRUE(shell_.shell->alerts.empty());
}

// An unmount never depends on the unmount queue: with its five places held
// by steps that wait for the unmount to end, the unmount still ends.
TEST_P(MountTest, UnmountEndsWhileTheUnmountQueueIsFull) {
  const std::string path = mountAndWait();
  ASSERT_FALSE(path.empty());
  // Shared with the queued steps, which may outlive the test body.
  auto unmounted = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < 5; ++i) {
    unmountQueue()->addOperation([unmounted] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!unmounted->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ASSERT_TRUE(eventually([] { return unmountQueue()->operationCount() >= 5; }));
  std::thread worker([&] {
    connection_->unmount();
    unmounted->store(true);
  });
  bool ended = eventually([&] { return unmounted->load(); }, std::chrono::seconds(12));
  worker.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(eventually([&] { return !platform::isMountPoint(path); }));
}

// An automatic mount first asks the remote side; when it does not answer,
// no mount point is chosen and the connection is not left as mounted.
TEST_P(MountTest, AutomaticMountNeedsAnAnsweringRemote) {
  connection_->setFailure(RemoteCall::fileSystemAttributes, posixError(EIO));
  EXPECT_FALSE(testRemoteConnectionClass().mount(options(), false));
  EXPECT_FALSE(connection_->mountPath());
  EXPECT_FALSE(fs::exists(volumesFolder() + "/bucket"));
  EXPECT_TRUE(testRemoteConnectionClass().mountedConnections().empty());

  // Known (it has uploads to finish, say): it stays known, and the next
  // automatic mount takes that very object.
  addToKnownList(connection_);
  EXPECT_FALSE(testRemoteConnectionClass().mount(options(), false));
  EXPECT_TRUE(testRemoteConnectionClass().mountedConnections().empty());
  connection_->clearFailures();
  EXPECT_TRUE(testRemoteConnectionClass().mount(options(), false));
  auto path = connection_->mountPath();
  ASSERT_TRUE(path);
  EXPECT_TRUE(eventually([&] { return platform::isMountPoint(*path); }));
  EXPECT_FALSE(connection_->mountViaUI());
}

// Once the quit closed mounting no volume comes up: an automatic mount that
// was already waiting for the remote's answer is refused at the kernel step
// (on either route), and so is a mount from the menu; nothing is left in the
// mount table, the volumes folder or the list of mounted connections.
TEST_P(MountTest, NoVolumeComesUpOnceMountingIsClosed) {
  connection_->setLatency(RemoteCall::fileSystemAttributes, 2.0);
  auto automatic = std::async(std::launch::async, [] { return testRemoteConnectionClass().mount(options(), false); });
  ASSERT_TRUE(eventually([&] { return connection_->callCount(RemoteCall::fileSystemAttributes) > 0; }));
  closeMounting();
  ASSERT_EQ(automatic.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(automatic.get());
  EXPECT_FALSE(testRemoteConnectionClass().mount(options(), true));

  EXPECT_FALSE(connection_->isMounted());
  EXPECT_TRUE(testRemoteConnectionClass().mountedConnections().empty());
  EXPECT_FALSE(fs::exists(volumesFolder() + "/bucket"));
  for (const auto& point : platform::currentMountPoints()) {
    EXPECT_NE(point.rfind(volumesFolder() + "/", 0), 0u) << "mounted: " << point;
  }

  // A new run in the same process mounts again.
  reopenMounting();
  connection_->setLatency(RemoteCall::fileSystemAttributes, 0);
  ASSERT_TRUE(connection_->mount());
  ASSERT_TRUE(connection_->mountPath());
  EXPECT_TRUE(eventually([&] { return platform::isMountPoint(*connection_->mountPath()); }));
}

// A second connection whose volume name is taken mounts beside it.
TEST_P(MountTest, SecondVolumeOfTheSameNameGetsTheNextFreeName) {
  const std::string first = mountAndWait();
  ASSERT_FALSE(first.empty());
  auto other = TestRemoteConnection::make("/x/bucket");
  cleanup_.add(other);
  ASSERT_TRUE(other->mount());
  ASSERT_TRUE(other->mountPath());
  EXPECT_EQ(*other->mountPath(), volumesFolder() + "/bucket 1");
  EXPECT_TRUE(eventually([&] { return platform::isMountPoint(*other->mountPath()); }));
  EXPECT_TRUE(eventually([&] { return contains(serverCalls(), "mounted " + *other->mountPath()); }));
}

// What programs see through the kernel: a listing, item and volume
// attributes, and a new folder that reaches the remote side.
TEST_P(MountTest, ListsStatsAndMakesFoldersThroughTheKernel) {
  connection_->addFile("/docs/a.txt", "alpha!");
  connection_->addFolder("/docs/empty");
  connection_->setVolumeSizes(8ull << 40, 3ull << 40);
  const std::string path = mountAndWait();
  ASSERT_FALSE(path.empty());

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(path)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"docs", "hello.txt"}));

  struct stat st {};
  ASSERT_EQ(::stat((path + "/hello.txt").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 5);
  ASSERT_EQ(::stat((path + "/docs").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat((path + "/docs/a.txt").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 6);
  EXPECT_EQ(::stat((path + "/missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  // Synthetic entries answer without the remote side.
  ASSERT_EQ(::stat((path + "/.Trashes").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);

  // The volume's sizes arrive from a refresh in the background: the first
  // question may see the defaults, a later one sees the remote's.
  EXPECT_TRUE(eventually([&] {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return false;
    return static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize == (8ull << 40);
  }));

  ASSERT_EQ(::mkdir((path + "/docs/new folder").c_str(), 0755), 0) << std::strerror(errno);
  EXPECT_TRUE(connection_->isFolder("/docs/new folder"));
  ASSERT_EQ(::stat((path + "/docs/new folder").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(::mkdir((path + "/nowhere/deeper").c_str(), 0755), -1);
  EXPECT_EQ(errno, ENOENT);
  // A failing remote side reaches the program as its errno.
  connection_->setFailure(RemoteCall::createDirectory, posixError(EACCES), 1);
  EXPECT_EQ(::mkdir((path + "/refused").c_str(), 0755), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(connection_->exists("/refused"));
}

// A folder the remote side changes shows the change once its listing has
// expired, or at once when the poll reports it.
TEST_P(MountTest, ListingFollowsRemoteChanges) {
  connection_->addFile("/docs/a.txt", "a");
  const std::string path = mountAndWait();
  ASSERT_FALSE(path.empty());
  auto list = [&] {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path + "/docs", ec)) {
      names.insert(entry.path().filename());
    }
    return names;
  };
  EXPECT_EQ(list(), (std::set<std::string>{"a.txt"}));

  connection_->addFile("/docs/b.txt", "b");
  connection_->removeObject("/docs/a.txt");
  EXPECT_EQ(list(), (std::set<std::string>{"a.txt"})) << "a fresh listing is reused";
  Clock::shared().advance(std::chrono::seconds(31));
  EXPECT_EQ(list(), (std::set<std::string>{"b.txt"}));

  // The poll applies a change without waiting for the listing to expire.
  connection_->addFile("/docs/c.txt", "cc");
  auto attributes = std::make_shared<fileAttributes>(
      FileAttributeDict{FileType::regular, 2, Clock::shared().now(), std::nullopt, std::nullopt, std::nullopt});
  connection_->queueChanges(PathSet{{"/docs/c.txt", attributes}});
  connection_->applyDelta();
  EXPECT_TRUE(eventually([&] { return list() == std::set<std::string>{"b.txt", "c.txt"}; }));
}

// A remote side slower than the listing deadline: the program gets EIO in
// well under the kernel's own time-out instead of a hung request, and the
// listing is there once the load has finished.
TEST_P(MountTest, SlowListingAnswersEioAtTheDeadline) {
  connection_->addFile("/slow/a.txt", "a");
  const std::string path = mountAndWait();
  ASSERT_FALSE(path.empty());
  struct stat st {};
  ASSERT_EQ(::stat((path + "/slow").c_str(), &st), 0) << std::strerror(errno);

  Clock::shared().setScale(20.0);  // 29.7 s of engine time in about 1.5 s
  connection_->setLatency(RemoteCall::contentsOfDirectory, 40.0);
  auto started = std::chrono::steady_clock::now();
  DIR* dir = ::opendir((path + "/slow").c_str());
  int err = 0;
  if (dir != nullptr) {
    errno = 0;
    while (::readdir(dir) != nullptr) {
    }
    err = errno;
    ::closedir(dir);
  } else {
    err = errno;
  }
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(err, EIO);
  EXPECT_LT(took, std::chrono::seconds(10));

  connection_->setLatency(RemoteCall::contentsOfDirectory, 0.0);
  EXPECT_TRUE(eventually([&] { return connection_->cachedFolderContent("/slow") != nullptr; }));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(path + "/slow")) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"a.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Routes, MountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

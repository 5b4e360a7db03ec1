// Connections that appear in the list: their pending uploads come back (each
// record to its own connection, once), lost ones are dropped, and marked
// connections are mounted only while the preference is on.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "app/AutoMount.h"
#include "engine/ConnectionSettings.h"
#include "engine/AppDelegateServices.h"
#include "engine/ConnectionRegistry.h"
#include "engine/EngineGlobals.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "engine/mounts/RestoreGate.h"
#include "engine/uploads/PendingUploadStore.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/UserDefaults.h"
#include "support/FrozenClock.h"
#include "support/TestRemoteConnection.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* testClass = "TestRemoteConnection";

json options(const std::string& remotePath) { return {{"remotePath", remotePath}}; }
json item(const std::string& remotePath) {
  return {{"MountFSClassName", testClass}, {"MountFSOptions", options(remotePath)}, {"MountFSLabel", remotePath}};
}

void setAutoMountPreference(bool on) {
  standardUserDefaults().setBool(on, rawValue(MountPreferencesKeys::AutoMount));
}

// The known connection of the test class with these options, if any.
ConnectionPtr knownConnection(const std::string& remotePath) {
  for (const auto& c : testRemoteConnectionClass().knownConnections()) {
    if (testRemoteConnectionClass().matches(*c, options(remotePath))) return c;
  }
  return nullptr;
}

class AutoMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)testRemoteConnectionClass();  // registers the class by its name
    uploads_ = appDelegate().uploadsFolderPath();
    fs::create_directories(uploads_);
  }
  void TearDown() override {
    for (const auto& c : testRemoteConnectionClass().knownConnections()) {
      c->stopUploads.store(true);
      removeFromKnownList(c.get());
      c->close();
    }
  }
  // A file the previous run left in the uploads folder, and its record.
  std::string pendingFile(json& records, const json& record, bool withFile = true) {
    std::string file = (fs::path(uploads_) / newUUIDString()).string();
    if (withFile) std::ofstream(file) << "bytes of " << record["path"].get<std::string>();
    records[file] = record;
    return file;
  }
  void storeRecords(const json& records) {
    standardUserDefaults().setObject(records, std::string(testClass) + ".uploads");
    ASSERT_TRUE(standardUserDefaults().synchronize());
  }
  json storedRecords() {
    return cacheObj::loadPendingUploads(testClass).value_or(json::object());
  }
  std::string uploads_;
};

TEST_F(AutoMountTest, RestoresEachConnectionsOwnRecordsOnceAndDropsLostOnes) {
  json records = json::object();
  const auto renamed =
      pendingFile(records, {{"path", "/dir/old.txt"}, {"realname", "new.txt"}, {"options", options("/a")}});
  const auto other = pendingFile(records, {{"path", "/b.txt"}, {"options", options("/b")}});
  const auto lost = pendingFile(records, {{"path", "/lost.txt"}, {"options", options("/a")}}, false);
  const auto noOptions = pendingFile(records, {{"path", "/odd.txt"}});
  storeRecords(records);
  setAutoMountPreference(false);

  auto restore = AutoMountRestore::make();
  restore->connectionsChanged(json::array({item("/a")}));
  ASSERT_TRUE(restore->waitUntilIdle(10s));

  auto a = knownConnection("/a");
  ASSERT_TRUE(a) << "the restore registers the connection as known";
  auto entry = a->cachedFiles.get("/dir/new.txt");
  ASSERT_TRUE(entry) << "the remote path is the parent of \"path\" with \"realname\"";
  EXPECT_EQ(entry->localUrl(), renamed);
  EXPECT_TRUE(synchronizedOn(a->waitingUploads, [&] { return a->waitingUploads.entries.count("/dir/new.txt") == 1; }));
  EXPECT_FALSE(knownConnection("/b")) << "another connection's record is not touched";
  json stored = storedRecords();
  EXPECT_FALSE(stored.contains(lost)) << "a lost upload's record is dropped";
  EXPECT_TRUE(stored.contains(renamed) && stored.contains(other) && stored.contains(noOptions));

  // The second connection appears: only its own record comes back; the
  // first one is not restored a second time.
  restore->connectionsChanged(json::array({item("/a"), item("/b")}));
  ASSERT_TRUE(restore->waitUntilIdle(10s));
  auto b = knownConnection("/b");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->cachedFiles.get("/b.txt"));
  EXPECT_EQ(b->cachedFiles.get("/b.txt")->localUrl(), other);
  EXPECT_EQ(a->cachedFiles.get("/dir/new.txt"), entry) << "the same entry, not a second restore";
  EXPECT_FALSE(b->cachedFiles.get("/odd.txt"));
  EXPECT_TRUE(fs::exists(noOptions)) << "a record it cannot place keeps its file";
}

// A record no listed connection takes stays with its file and the user is
// told where it is kept; one that had to be rebuilt from the uploads folder
// (its saved connection may be lost with the settings) is restored on a
// connection made from its own options once someone is logged in.
TEST_F(AutoMountTest, RecordsNoListedConnectionTakes) {
  RecordingShell shell;
  json records = json::object();
  const auto rebuilt = pendingFile(records, {{"path", "/r.txt"}, {"options", options("/gone")}, {"rebuilt", true}});
  const auto kept = pendingFile(records, {{"path", "/k.txt"}, {"options", options("/removed")}});
  storeRecords(records);
  setAutoMountPreference(false);

  auto restore = AutoMountRestore::make();
  std::atomic<bool> loggedIn{false};
  restore->adoptRebuiltRecords(testClass, [&] { return loggedIn.load(); });
  restore->connectionsChanged(json::array());
  ASSERT_TRUE(restore->waitUntilIdle(10s));
  EXPECT_FALSE(knownConnection("/gone")) << "nothing is placed before a login";
  {
    std::lock_guard hold(shell.shell->mu);
    EXPECT_TRUE(shell.shell->notifications.empty()) << "nothing is reported before a login either";
  }

  loggedIn = true;
  restore->connectionsChanged(json::array({item("/a")}));
  ASSERT_TRUE(restore->waitUntilIdle(10s));
  auto gone = knownConnection("/gone");
  ASSERT_TRUE(gone) << "the rebuilt record gets a connection of its own";
  ASSERT_TRUE(gone->cachedFiles.get("/r.txt"));
  EXPECT_EQ(gone->cachedFiles.get("/r.txt")->localUrl(), rebuilt);
  EXPECT_FALSE(knownConnection("/removed"));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(storedRecords().contains(kept));
  std::vector<std::pair<std::string, std::string>> told;
  {
    std::lock_guard hold(shell.shell->mu);
    told = shell.shell->notifications;
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].second.find(uploads_), std::string::npos) << told[0].second;

  restore->connectionsChanged(json::array({item("/a"), item("/b")}));
  ASSERT_TRUE(restore->waitUntilIdle(10s));
  std::lock_guard hold(shell.shell->mu);
  EXPECT_EQ(shell.shell->notifications.size(), 1u) << "told once";
}

// Two stored records of one path (a run killed between the records of two
// versions of a file): the last written version is placed, whatever the
// order of the file names, and only the older one is dropped, by the
// program's restore and by the one the headless tool runs alike.
TEST_F(AutoMountTest, OfTwoRecordsOfOnePathTheLastWrittenIsPlaced) {
  setAutoMountPreference(false);
  struct Case {
    const char* remote;
    bool newerNamedFirst;
    bool tool;
  };
  const std::vector<Case> cases = {
      {"/p1", true, false}, {"/p2", false, false}, {"/p3", true, true}, {"/p4", false, true}};
  const auto now = fs::file_time_type::clock::now();
  json records = json::object();
  std::map<std::string, std::pair<std::string, std::string>> versions;  // remote -> (newer, older)
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    auto name = [&](char first) {
      return (fs::path(uploads_) / (std::string(8, first) + "-0000-0000-0000-00000000000" + std::to_string(n))).string();
    };
    const std::string low = name('1'), high = name('e');
    const std::string newer = c.newerNamedFirst ? low : high, older = c.newerNamedFirst ? high : low;
    std::ofstream(older) << "older version";
    std::ofstream(newer) << "newer version";
    fs::last_write_time(older, now - 1h);
    fs::last_write_time(newer, now);
    records[newer] = {{"path", "/same.txt"}, {"options", options(c.remote)}};
    records[older] = {{"path", "/same.txt"}, {"options", options(c.remote)}};
    versions[c.remote] = {newer, older};
    // Nothing uploads while the test looks.
    testRemoteConnectionClass().connectionForOptions(options(c.remote), true)->stopUploads.store(true);
  }
  storeRecords(records);

  auto restore = AutoMountRestore::make();
  json items = json::array();
  for (const auto& c : cases) {
    if (!c.tool) items.push_back(item(c.remote));
  }
  restore->connectionsChanged(items);
  ASSERT_TRUE(restore->waitUntilIdle(10s));
  for (const auto& c : cases) {
    if (c.tool) {
      EXPECT_EQ(restorePendingUploads(knownConnection(c.remote)), 1u) << c.remote;
    }
  }

  const json stored = storedRecords();
  for (const auto& c : cases) {
    const auto& [newer, older] = versions[c.remote];
    auto connection = knownConnection(c.remote);
    ASSERT_TRUE(connection) << c.remote;
    auto entry = connection->cachedFiles.get("/same.txt");
    ASSERT_TRUE(entry) << c.remote;
    EXPECT_EQ(entry->localUrl(), newer) << c.remote;
    EXPECT_TRUE(stored.contains(newer)) << c.remote;
    EXPECT_TRUE(fs::exists(newer)) << c.remote;
    EXPECT_FALSE(stored.contains(older)) << c.remote;
    EXPECT_FALSE(fs::exists(older)) << c.remote;
  }
}

// A mount started by hand (the menu, a window) while the restores run waits
// until the pending uploads of the connection are back in place: the volume
// never answers with the older copy in between. Here the restore queue is
// held by a slow login check queued before the connection's restore.
TEST_F(AutoMountTest, AMountByHandWaitsForTheRestoreQueuedBeforeIt) {
  if (auto why = whyMountsUnavailable()) GTEST_SKIP() << *why;
  MountCleanup cleanup;
  baseConnectionClass().classSetup();
  setOsxfuseUsable(true);
  setAutoMountPreference(false);
  json records = json::object();
  const auto pending = pendingFile(records, {{"path", "/p.txt"}, {"options", options("/a")}});
  storeRecords(records);

  auto restore = AutoMountRestore::make();
  // As the program installs it.
  setPendingUploadRestoreWait([weak = std::weak_ptr<AutoMountRestore>(restore)](std::chrono::milliseconds limit) {
    auto restores = weak.lock();
    return !restores || restores->waitForRestores(limit);
  });
  std::atomic<bool> released{false};
  restore->adoptRebuiltRecords(testClass, [&] {
    while (!released.load()) std::this_thread::sleep_for(5ms);
    return false;
  });
  restore->connectionsChanged(json::array());            // the slow check
  restore->connectionsChanged(json::array({item("/a")}));  // the restore behind it
  auto a = std::dynamic_pointer_cast<TestRemoteConnection>(
      testRemoteConnectionClass().connectionForOptions(options("/a"), true));
  ASSERT_TRUE(a);
  cleanup.add(a);
  a->stopUploads.store(true);

  std::atomic<bool> mounted{false};
  std::atomic<bool> restoredWhenUp{false};
  std::thread byHand([&] {
    if (testRemoteConnectionClass().mountWithOptions(options("/a"), true)) {
      restoredWhenUp = a->cachedFiles.get("/p.txt") != nullptr;
      mounted = true;
    }
  });
  // While the restore is held, the volume stays down.
  EXPECT_FALSE(eventually([&] { return mounted.load(); }, 500ms)) << "mounted before the restore";
  released = true;
  EXPECT_TRUE(eventually([&] { return mounted.load(); }, 30s));
  byHand.join();
  EXPECT_TRUE(restoredWhenUp.load()) << "the volume came up before its pending upload was back";
  ASSERT_TRUE(a->cachedFiles.get("/p.txt"));
  EXPECT_EQ(a->cachedFiles.get("/p.txt")->localUrl(), pending);
  ASSERT_TRUE(restore->waitUntilIdle(10s));
  setPendingUploadRestoreWait(nullptr);
  for (const auto& c : testRemoteConnectionClass().mountedConnections()) cleanup.add(c);
}

TEST_F(AutoMountTest, MountsMarkedConnectionsOnlyWithThePreferenceOn) {
  if (auto why = whyMountsUnavailable()) GTEST_SKIP() << *why;
  Clock::shared().setScale(5);
  MountCleanup cleanup;
  baseConnectionClass().classSetup();
  setOsxfuseUsable(true);
  ConnectionSettings::setConnectionAutoMount(true, options("/a"), testClass);
  const json items = json::array({item("/a"), item("/b")});

  // Preference off: nothing mounts, and the items stay new for auto-mount.
  setAutoMountPreference(false);
  auto restore = AutoMountRestore::make();
  restore->connectionsChanged(items);
  ASSERT_TRUE(restore->waitUntilIdle(10s));
  EXPECT_FALSE(testRemoteConnectionClass().isMounted(options("/a")));

  setAutoMountPreference(true);
  restore->connectionsChanged(items);
  ASSERT_TRUE(restore->waitUntilIdle(30s));
  for (const auto& c : testRemoteConnectionClass().mountedConnections()) cleanup.add(c);
  EXPECT_TRUE(testRemoteConnectionClass().isMounted(options("/a")));
  EXPECT_FALSE(testRemoteConnectionClass().isMounted(options("/b"))) << "absent mark reads as false";
  EXPECT_TRUE(ConnectionSettings::connectionAutoMount(options("/a"), testClass)) << "the mark stays";
  Clock::shared().setScale(1.0);
}

// The quit closes the restore and auto-mount: the mount under way runs on,
// the ones queued behind it are skipped, and connections that appear later
// are neither restored nor mounted; their records stay for the next start.
TEST_F(AutoMountTest, ClosedSkipsWhatIsQueuedAndKeepsTheRecords) {
  if (auto why = whyMountsUnavailable()) GTEST_SKIP() << *why;
  Clock::shared().setScale(5);
  MountCleanup cleanup;
  baseConnectionClass().classSetup();
  setOsxfuseUsable(true);
  setAutoMountPreference(true);
  for (const char* path : {"/a", "/b", "/c"}) ConnectionSettings::setConnectionAutoMount(true, options(path), testClass);
  json records = json::object();
  const auto later = pendingFile(records, {{"path", "/c.txt"}, {"options", options("/c")}});
  storeRecords(records);
  // The first mount waits for its remote's answer.
  auto slow = std::dynamic_pointer_cast<TestRemoteConnection>(
      testRemoteConnectionClass().connectionForOptions(options("/a"), true));
  ASSERT_TRUE(slow);
  cleanup.add(slow);
  slow->setLatency(RemoteCall::fileSystemAttributes, 2.0);

  auto restore = AutoMountRestore::make();
  restore->connectionsChanged(json::array({item("/a"), item("/b")}));
  ASSERT_TRUE(eventually([&] { return slow->callCount(RemoteCall::fileSystemAttributes) > 0; }));
  restore->close();
  restore->connectionsChanged(json::array({item("/a"), item("/b"), item("/c")}));
  ASSERT_TRUE(restore->waitUntilIdle(30s));
  for (const auto& c : testRemoteConnectionClass().mountedConnections()) cleanup.add(c);

  EXPECT_TRUE(testRemoteConnectionClass().isMounted(options("/a"))) << "the mount under way runs on";
  EXPECT_FALSE(testRemoteConnectionClass().isMounted(options("/b"))) << "the queued one is skipped";
  EXPECT_FALSE(testRemoteConnectionClass().isMounted(options("/c")));
  EXPECT_FALSE(knownConnection("/c")) << "nothing is restored after the close";
  EXPECT_TRUE(storedRecords().contains(later));
  EXPECT_TRUE(fs::exists(later));
  Clock::shared().setScale(1.0);
}

}  // namespace
}  // namespace korimo::test

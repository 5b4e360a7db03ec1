// Connections that appear in the list: their pending uploads come back (each
// record to its own connection, once), lost ones are dropped, and marked
// connections are mounted only while the preference is on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/AutoMount.h"
#include "engine/ConnectionSettings.h"
#include "engine/AppDelegateServices.h"
#include "engine/ConnectionRegistry.h"
#include "engine/EngineGlobals.h"
#include "engine/MountTestSupport.h"
#include "engine/baseConnection.h"
#include "engine/cacheObj.h"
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

}  // namespace
}  // namespace korimo::test

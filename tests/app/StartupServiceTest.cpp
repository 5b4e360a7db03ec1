// Start-up against the local test service as a previous run left things:
// stored credentials, saved connections (one marked for auto-mount) and
// pending uploads in the uploads folder. After the launch the marked volume
// is mounted, the unmarked one is not, the pending upload reaches the
// service and the record of a lost file is dropped. With no saved
// connection at all, the account's special buckets are offered and mounted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/AppDelegate.h"
#include "app/AppTestSupport.h"
#include "app/StatusMenuModel.h"
#include "engine/ConnectionSettings.h"
#include "backend/ServiceClassBridge.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "engine/ConnectionRegistry.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "engine/cache/cacheObj.h"
#include "filemanager/VQFSyncServer.h"
#include "support/FileContents.h"
#include "support/RecordingSyncServer.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/UserDefaults.h"
#include "platform/mounts/MountTable.h"
#include "support/TestService.h"
#include "support/RemoteOptions.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class StartupServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testApplication();
    VQFSyncServer::setSharedInstance(std::make_shared<RecordingSyncServer>());
  }
  void TearDown() override {
    {
      MountCleanup cleanup;
      for (const auto& c : korimoConnectionClass().mountedConnections()) cleanup.add(c);
      for (const auto& c : korimoConnectionClass().knownConnections()) {
        c->stopUploads.store(true);
        cleanup.add(c);
      }
    }
    delegate_.reset();
    setAppDelegate(nullptr);
    Clock::shared().setScale(1.0);
  }
  std::shared_ptr<AppDelegate> delegate_;
};

TEST_F(StartupServiceTest, MountsMarkedVolumesAndSendsWhatThePreviousRunLeft) {
  KORIMO_REQUIRE_TEST_SERVICE();
  if (auto why = whyMountsUnavailable()) GTEST_SKIP() << *why;
  auto& service = TestService::shared();
  ASSERT_TRUE(service.reset());
  ASSERT_TRUE(service.addAccount("start@example.org", "start-pw"));
  ASSERT_TRUE(service.createBucket("vol"));
  ASSERT_TRUE(service.putObject("vol", "hello.txt", "hello from the service"));
  ASSERT_TRUE(service.createBucket("docs"));
  // The class set-up picks its service domain itself.
  ::setenv("KORIMO_SERVICE_DOMAIN", service.domain().c_str(), 1);

  // The account as the last run stored it.
  KorimoCredentials stored;
  stored.Email = "start@example.org";
  stored.Password = "start-pw";
  stored.save();
  if (KorimoCredentials::loadFromStore().Email != stored.Email) {
    GTEST_SKIP() << "no secret store here (run under scripts/with-session-bus.sh)";
  }

  // Two saved connections; only "vol" is marked for auto-mount.
  auto& defaults = standardUserDefaults();
  defaults.setObject(json::array({remote("/vol"), remote("/docs")}), bucketSettingsDefaultsKey);
  ConnectionSettings::setConnectionAutoMount(true, remote("/vol"), korimoClassName);
  ConnectionSettings::setConnectionAutoMount(false, remote("/docs"), korimoClassName);

  // A file written to "docs" that was not sent before the last run ended,
  // and a record whose file is gone.
  const fs::path uploads = appDelegate().uploadsFolderPath();
  fs::create_directories(uploads);
  const std::string left = (uploads / newUUIDString()).string();
  const std::string bytes = "written before the last run stopped";
  std::ofstream(left, std::ios::binary) << bytes;
  const std::string lost = (uploads / newUUIDString()).string();
  json records = {{left, {{"path", "/todo.txt"}, {"options", remote("/docs")}}},
                  {lost, {{"path", "/gone.txt"}, {"options", remote("/vol")}}}};
  defaults.setObject(records, std::string(korimoClassName) + ".uploads");
  ASSERT_TRUE(defaults.synchronize());

  Clock::shared().setScale(50);
  AppDelegateOptions options;
  options.withTrayIcon = false;
  options.withAccountWindows = false;
  options.arguments = {"auto"};
  options.exitLoop = [] {};
  delegate_ = std::make_shared<AppDelegate>(options);
  setAppDelegate(delegate_);
  delegate_->init(false);
  delegate_->applicationDidFinishLaunching();

  ASSERT_TRUE(pumpUntil([] { return korimoConnectionClass().isMounted(remote("/vol")); }, 60s))
      << "the marked connection mounts";
  auto mountPath = mountPathOfConnection({{"MountFSClassName", korimoClassName}, {"MountFSOptions", remote("/vol")}});
  ASSERT_TRUE(mountPath);
  ASSERT_TRUE(pumpUntil([&] {
    for (const auto& point : platform::currentMountPoints()) {
      if (point == *mountPath) return true;
    }
    return false;
  }));
  EXPECT_EQ(test::fileContents(fs::path(*mountPath) / "hello.txt"), "hello from the service");

  ASSERT_TRUE(pumpUntil([&] { return service.getObject("docs", "todo.txt") == bytes; }, 60s))
      << "the pending upload reaches the service";
  EXPECT_TRUE(pumpUntil([] {
    auto now = cacheObj::loadPendingUploads(korimoClassName);
    return now && now->empty();
  })) << "the sent upload's record and the lost one's are gone";
  ASSERT_TRUE(delegate_->autoMountRestore().waitUntilIdle(30s));
  EXPECT_FALSE(korimoConnectionClass().isMounted(remote("/docs"))) << "an unmarked connection stays down";
  EXPECT_TRUE(ConnectionSettings::connectionAutoMount(remote("/vol"), korimoClassName));
  EXPECT_TRUE(delegate_->isLoggedIn());
}

// A start that logs in from the secret store with no saved connection
// (fresh settings) offers the account's special buckets as the first login
// does: saved, and mounted.
TEST_F(StartupServiceTest, AStoredLoginWithNoSavedConnectionOffersAndMountsTheSpecialOnes) {
  KORIMO_REQUIRE_TEST_SERVICE();
  if (auto why = whyMountsUnavailable()) GTEST_SKIP() << *why;
  auto& service = TestService::shared();
  ASSERT_TRUE(service.reset());
  ASSERT_TRUE(service.addAccount("fresh@example.org", "fresh-pw"));
  ::setenv("KORIMO_SERVICE_DOMAIN", service.domain().c_str(), 1);
  KorimoCredentials stored;
  stored.Email = "fresh@example.org";
  stored.Password = "fresh-pw";
  stored.save();
  if (KorimoCredentials::loadFromStore().Email != stored.Email) {
    GTEST_SKIP() << "no secret store here (run under scripts/with-session-bus.sh)";
  }
  ASSERT_TRUE(ConnectionSettings::isEmpty());

  AppDelegateOptions options;
  options.withTrayIcon = false;
  options.withAccountWindows = false;
  options.arguments = {"auto"};
  options.exitLoop = [] {};
  delegate_ = std::make_shared<AppDelegate>(options);
  setAppDelegate(delegate_);
  delegate_->init(false);
  delegate_->applicationDidFinishLaunching();

  std::vector<std::string> saved;
  ASSERT_TRUE(pumpUntil(
      [&] {
        saved.clear();
        synchronizedOn(bucketSettingsLock(), [&] {
          for (const auto& entry : savedBucketSettings()) saved.push_back(entry.value("remotePath", ""));
        });
        return saved.size() == 2;
      },
      60s))
      << "the special buckets are offered";
  for (const std::string& path : saved) {
    ASSERT_TRUE(IsBucketSpecial(path.substr(1))) << path;
    EXPECT_TRUE(pumpUntil([&] { return korimoConnectionClass().isMounted(remote(path)); }, 60s)) << path;
  }
  EXPECT_TRUE(pumpUntil([&] { return delegate_->menuModel()->connectionItems().size() == 2; }))
      << "both are in the tray menu";
}

TEST_F(StartupServiceTest, BridgeAndHooksReachTheBackend) {
  // Logged in means a usable key: an empty one counts as none.
  struct Case {
    std::optional<std::string> key;
    bool loggedIn;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{"", false}, Case{"AKID", true}}) {
    synchronizedOn(availableBucketsLock(), [&] { sharedCredentials().AccessKeyId = c.key; });
    EXPECT_EQ(serviceClass()->isLoggedIn(), c.loggedIn) << c.key.value_or("(none)");
  }
  synchronizedOn(availableBucketsLock(), [] { sharedCredentials().AccessKeyId.reset(); });

  // The delegate lends the backend its saved labels, and takes the account
  // windows back to the GUI thread.
  AppDelegateOptions options;
  options.withTrayIcon = false;
  options.withAccountWindows = false;
  delegate_ = std::make_shared<AppDelegate>(options);
  delegate_->init(false);
  ConnectionSettings::setConnectionLabel("My volume", remote("/vol"), korimoClassName);
  auto hooks = korimoShellHooks();
  ASSERT_TRUE(hooks.connectionLabel && hooks.loginAction && hooks.signupAction);
  EXPECT_EQ(hooks.connectionLabel(remote("/vol"), korimoClassName), "My volume");
  EXPECT_EQ(korimoConnectionClass().connectionItem(remote("/vol"))["MountFSLabel"], "My volume");
  delegate_.reset();
  EXPECT_FALSE(korimoShellHooks().connectionLabel) << "removed with the delegate";
}

}  // namespace
}  // namespace korimo::test

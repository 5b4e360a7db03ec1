// Uploads that failed for good while the service refused the stored login go
// again once the user logs in through the login window, without a restart
// (the local test service, a real mount, the real secret store).
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "app/AppDelegate.h"
#include "app/AppTestSupport.h"
#include "app/UploadCommands.h"
#include "backend/AccountApi.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "engine/EngineGlobals.h"
#include "engine/MountTestSupport.h"
#include "filemanager/VQFSyncServer.h"
#include "support/RecordingSyncServer.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/UserDefaults.h"
#include "platform/keychain/SecretStore.h"
#include "platform/network/Reachability.h"
#include "support/FrozenClock.h"
#include "support/TestService.h"
#include "windows/AccountFlow.h"
#include "windows/LoginWindow.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LoginAgainUploadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testApplication();
    KORIMO_REQUIRE_TEST_SERVICE();
    if (auto why = whyMountsUnavailable()) GTEST_SKIP() << *why;
    auto probe = platform::SecretStore::keys(credentialsKeychainService);
    if (!probe.ok()) GTEST_SKIP() << "no usable secret store: " << probe.error().localizedDescription();
    // Failed attempts count whatever this machine's network looks like.
    platform::setReachabilityProbe([](const std::string&) { return platform::Reachability::reachable; });
    presenter_ = std::make_shared<ScriptedPresenter>(std::vector<RDLAnswer>{RDLAnswer::ok});
    setAlertPresenter(presenter_);
    setAccountInternetCheckForTesting([] { return true; });
    VQFSyncServer::setSharedInstance(std::make_shared<RecordingSyncServer>());
  }
  void TearDown() override {
    {
      MountCleanup cleanup;
      for (const auto& c : korimoConnectionClass().mountedConnections()) cleanup.add(c);
      for (const auto& c : korimoConnectionClass().knownConnections()) cleanup.add(c);
    }
    delegate_.reset();
    setAppDelegate(nullptr);
    Clock::shared().setScale(1.0);
    setAccountInternetCheckForTesting({});
    setAlertPresenter(nullptr);
    platform::setReachabilityProbe({});
  }

  std::shared_ptr<ScriptedPresenter> presenter_;
  std::shared_ptr<AppDelegate> delegate_;
};

TEST_F(LoginAgainUploadsTest, FailedUploadsGoAgainAfterTheLoginWindow) {
  auto& service = TestService::shared();
  ASSERT_TRUE(service.reset());
  ASSERT_TRUE(service.addAccount("again@example.org", "again-pw"));
  ASSERT_TRUE(service.createBucket("vol"));
  ASSERT_TRUE(account::login("again@example.org", "again-pw"));

  // The shell as it runs, without its tray and start-up windows.
  AppDelegateOptions options;
  options.withTrayIcon = false;
  options.withAccountWindows = false;
  options.exitLoop = [] {};
  delegate_ = std::make_shared<AppDelegate>(options);
  setAppDelegate(delegate_);
  delegate_->init(false);
  standardUserDefaults().setBool(false, rawValue(MountPreferencesKeys::AutoMount));
  baseConnectionClass().classSetup();

  const ConnectionOptions volume = {{"remotePath", "/vol"}};
  ASSERT_TRUE(korimoConnectionClass().mountChecked(volume));
  auto connection = korimoConnectionClass().connectionForOptions(volume, false);
  ASSERT_TRUE(connection && connection->mountPath());
  const fs::path root = *connection->mountPath();
  ASSERT_TRUE(pumpUntil([&] { return platform::isMountPoint(root); }));
  // The volume's folder is listed (and kept) before the service turns away.
  ASSERT_TRUE(fs::is_empty(root));

  // The service refuses the keys in use and the stored password: the
  // re-login keeps the stored login for its next attempts, and while the
  // refusal stands the upload waits for a login; it is never given up.
  ASSERT_TRUE(service.setKnob("wrongPassword", true));
  ASSERT_TRUE(service.control("POST", "/expire-keys", nlohmann::json::object()));
  const std::string bytes = "written while the login was refused";
  {
    std::ofstream out(root / "kept.txt", std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.flush()) << "written to the volume";
  }
  Clock::shared().setScale(50);
  ASSERT_TRUE(pumpUntil([] { return countUploads().waiting == 1; }, 60s)) << "the upload waits for a login";
  // Minutes of the refusal on the scaled clock: still waiting, not failed.
  (void)pumpUntil([] { return countUploads().failed != 0; }, 4s);
  EXPECT_EQ(countUploads().failed, 0u) << "an upload refused only for want of a login was given up";
  const UploadCounts counts = countUploads();
  EXPECT_EQ(counts.waiting + counts.uploads, 1u) << "the upload still waits for its next try";
  EXPECT_TRUE(synchronizedOn(availableBucketsLock(), [] { return sharedCredentials().Password.has_value(); }));
  EXPECT_FALSE(service.getObject("vol", "kept.txt").has_value());

  // The user logs in again through the login window.
  ASSERT_TRUE(service.setKnob("wrongPassword", false));
  LoginWindow window;
  auto* password = window.findChild<QLineEdit*>(QStringLiteral("pass"));
  ASSERT_TRUE(password);
  // The stored password is kept, and the window offers it: typed anew here,
  // with the address (the secret store is shared with the tests running
  // beside this one).
  auto* address = window.findChild<QLineEdit*>(QStringLiteral("login"));
  ASSERT_TRUE(address);
  address->clear();
  QTest::keyClicks(address, QStringLiteral("again@example.org"));
  password->clear();
  QTest::keyClicks(password, QStringLiteral("again-pw"));
  window.findChild<QPushButton*>(QStringLiteral("loginBtn"))->click();
  ASSERT_TRUE(pumpUntil([&] { return window.result() == QDialog::Accepted; }, 60s)) << "logged in";
  EXPECT_TRUE(pumpUntil([&] { return service.getObject("vol", "kept.txt") == bytes; }, 60s))
      << "the failed upload goes again";
  EXPECT_TRUE(pumpUntil([] { return countUploads().failed == 0; }));
}

}  // namespace
}  // namespace korimo::test

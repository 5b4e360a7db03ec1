// A failed upload stays in the status menu (the failed line, its retry and
// cancel items, the failed icon) whatever other uploads of the same volume
// do, until it is sent or cancelled (the local test service, a real mount).
#include <gtest/gtest.h>

#include <QTest>

#include <filesystem>
#include <fstream>

#include "app/AppDelegate.h"
#include "app/AppTestSupport.h"
#include "app/StatusMenuModel.h"
#include "app/UploadCommands.h"
#include "backend/AccountApi.h"
#include "backend/KorimoConnection.h"
#include "engine/ConnectionRegistry.h"
#include "engine/EngineGlobals.h"
#include "engine/MountTestSupport.h"
#include "filemanager/VQFSyncServer.h"
#include "foundation/Constants.h"
#include "foundation/MainQueue.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "platform/network/Reachability.h"
#include "support/RecordingSyncServer.h"
#include "support/TestService.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs one scenario against process-wide state: the fixture installs a scripted presenter, a fixed
// reachability answer and a recording sync server, and the test then creates the AppDelegate and
// mounts a bucket. Files written into the mount become uploads. Each change in them posts a
// notification, whose observer on the main queue passes countUploads() to a StatusMenuModel. The
// assertions read that model, so they wait with pumpUntil for the state to arrive. The delegate
// must exist before the mount, and teardown lets go of the mounts before the delegate.
class FailedUploadStaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testApplication();
    KORIMO_REQUIRE_TEST_SERVICE();
    if (auto why = whyMountsUnavailable()) GTEST_SKIP() << *why;
    platform::setReachabilityProbe([](const std::string&) { return platform::Reachability::reachable; });
    presenter_ = std::make_shared<ScriptedPresenter>(std::vector<RDLAnswer>{RDLAnswer::yes});
    setAlertPresenter(presenter_);
    VQFSyncServer::setSharedInstance(std::make_shared<RecordingSyncServer>());
  }
  // Also runs when SetUp skipped or an assertion ended the test early, so delegate_ may still be
  // null here.
  void TearDown() override {
    {
      // The inner scope destroys the cleanup object before the delegate is reset. Both lists are
      // added because a volume can be known without being mounted.
      MountCleanup cleanup;
      for (const auto& c : korimoConnectionClass().mountedConnections()) cleanup.add(c);
      for (const auto& c : korimoConnectionClass().knownConnections()) cleanup.add(c);
    }
    delegate_.reset();
    setAppDelegate(nullptr);
    Clock::shared().setScale(1.0);
    setAlertPresenter(nullptr);
    platform::setReachabilityProbe({});
  }

  std::shared_ptr<ScriptedPresenter> presenter_;
  std::shared_ptr<AppDelegate> delegate_;
};

// The explicit flush makes a write error visible, since the stream's destructor would swallow it.
// A failed ASSERT returns from this helper only; the test itself goes on.
void writeAndFlush(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.flush()) << "written to " << file;
}

TEST_F(FailedUploadStaysTest, AnotherUploadThatCompletesLeavesTheFailedOneShown) {
  auto& service = TestService::shared();
  ASSERT_TRUE(service.reset());
  ASSERT_TRUE(service.addAccount("failed@example.org", "failed-pw"));
  ASSERT_TRUE(service.createBucket("vol"));
  ASSERT_TRUE(account::login("failed@example.org", "failed-pw"));

  AppDelegateOptions options;
  options.withTrayIcon = false;
  options.withAccountWindows = false;
  options.exitLoop = [] {};
  delegate_ = std::make_shared<AppDelegate>(options);
  setAppDelegate(delegate_);
  delegate_->init(false);
  standardUserDefaults().setBool(false, rawValue(MountPreferencesKeys::AutoMount));
  baseConnectionClass().classSetup();

  // The menu as the shell keeps it: refreshed on each change of the uploads.
  StatusMenuHandler handler;
  StatusMenuModel model(handler, false);
  // Removes the observer on every way out, including a failed ASSERT. It is declared after the
  // model, so it is destroyed first and the callback never holds a dangling reference.
  struct Observation {
    NotificationCenter::ObserverId id;
    ~Observation() { NotificationCenter::defaultCenter().removeObserver(id); }
  } observation{NotificationCenter::defaultCenter().addObserver(
      uploadsDidChangeNotification, mainQueue(), [&](const Notification&) { model.setUploadCounts(countUploads()); })};
  // The exact text matters: a second failure, or a line about running uploads, would not match "1
  // upload failed".
  auto shown = [&] {
    return model.trayState() == TrayState::failed && model.action("sysMenuUploads")->isVisible() &&
           model.action("sysMenuUploads")->text() == "1 upload failed" &&
           model.action("sysMenuRetryUploads")->isVisible() && model.action("sysMenuCancelUploads")->isVisible();
  };

  const ConnectionOptions volume = {{"remotePath", "/vol"}};
  ASSERT_TRUE(korimoConnectionClass().mountChecked(volume));
  auto connection = korimoConnectionClass().connectionForOptions(volume, false);
  ASSERT_TRUE(connection && connection->mountPath());
  const fs::path root = *connection->mountPath();
  ASSERT_TRUE(pumpUntil([&] { return platform::isMountPoint(root); }));

  // The service refuses one key for good.
  ASSERT_TRUE(service.setKnob("s3Failures", nlohmann::json::array({{{"method", "PUT"},
                                                                     {"keyPattern", "bad2"},
                                                                     {"status", 403},
                                                                     {"count", -1}}})));
  // Raised only once the mount is up; TearDown puts the scale back to 1.0 for the tests that
  // follow.
  Clock::shared().setScale(50);
  writeAndFlush(root / "bad2.txt", "refused");
  ASSERT_TRUE(pumpUntil(shown, 60s)) << "the failure is shown";

  // Another file goes up; once its upload has ended and the volume has
  // settled, the failure is still there.
  writeAndFlush(root / "good.txt", "accepted");
  ASSERT_TRUE(pumpUntil([&] { return service.getObject("vol", "good.txt") == "accepted"; }, 60s));
  // The service can hold the object before the client has closed its books on the upload, hence a
  // second wait. Failed uploads are counted apart: uploads reaches 0 here while failed stays 1.
  ASSERT_TRUE(pumpUntil([&] { return countUploads().uploads == 0 && connection->waitingUploads.count() == 0; }));
  // Keeps the event loop running, so a late notification that cleared the failure would reach the
  // model before the check below.
  QTest::qWait(1000);  // past the settling of the volume's upload queue
  EXPECT_TRUE(shown()) << model.action("sysMenuUploads")->text().toStdString();
  EXPECT_EQ(countUploads().failed, 1u);
  EXPECT_EQ(copyConnectionList(true).size(), 1u) << "the volume stays known while its upload failed";

  // Sent at last, it leaves the menu.
  ASSERT_TRUE(service.setKnob("s3Failures", nlohmann::json::array()));
  // The refusal is lifted first, otherwise the retry would meet the same 403.
  delegate_->retryUploadsAction();
  // "refused" is the content written to bad2.txt above, not a status: finding it in the bucket
  // proves that the original bytes were sent.
  EXPECT_TRUE(pumpUntil([&] { return service.getObject("vol", "bad2.txt") == "refused"; }, 60s));
  EXPECT_TRUE(pumpUntil([&] { return model.trayState() != TrayState::failed; }));
  EXPECT_FALSE(model.action("sysMenuRetryUploads")->isVisible());
}

}  // namespace
}  // namespace korimo::test

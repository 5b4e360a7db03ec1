// The shell's account and window actions: logout, the connections window
// kept once and made anew after it closed, opening a connection for
// editing, revealing a volume, the help pages.
#include <gtest/gtest.h>

#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/AppTestSupport.h"
#include "engine/ConnectionSettings.h"
#include "backend/ServiceClassBridge.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "engine/ConnectionRegistry.h"
#include "engine/baseConnection.h"
#include "foundation/Constants.h"
#include "foundation/Localizer.h"
#include "windows/ConnectionsWindow.h"
#include "support/RemoteOptions.h"

namespace korimo {
namespace {

using json = nlohmann::json;

using test::bucketRemote;
// Builds the menu item that editMenuAction() and finderMenuAction() take. The label equals the
// bucket name, so bucketEntry("b") agrees with the label "b" stored in SetUp, and "b" is what the
// selected row later reports as its description.
json bucketEntry(const std::string& bucket) {
  return {{mountClassNameKey, korimoClassName}, {mountOptionsKey, bucketRemote(bucket)}, {mountLabelKey, bucket}};
}

// The service class with the account in memory; logout records the call.
class LogoutRecordingService : public ServiceClassBridge {
 public:
  bool loggedIn = true;
  // Atomic, so the test can read the count whichever thread logout() is called on.
  std::atomic<int> logouts{0};
  bool isLoggedIn() override { return loggedIn; }
  json connectionItems() override { return ServiceClassBridge::connectionItems(); }
  // Clears loggedIn as well, so whatever asks the service after a logout gets the logged-out
  // answer. A test that goes on with an account has to set loggedIn back to true first; otherwise
  // showConnections() would ask for the login again.
  void logout() override {
    ++logouts;
    loggedIn = false;
  }
};

// Replaces the two actions that would leave the test: a login request is only counted and a reveal
// only stores its path, so neither a login window nor a file manager opens.
class TestDelegate : public AppDelegate {
 public:
  using AppDelegate::AppDelegate;
  int loginRequests = 0;
  std::vector<std::string> revealed;
  void loginAction() override { ++loginRequests; }
  void revealInFileManager(const std::string& path) override { revealed.push_back(path); }
};

class AccountActionsTest : public ::testing::Test {
 protected:
  // Account state, service class and alert presenter are all in place before the delegate is made
  // at the end.
  void SetUp() override {
    test::testApplication();
    korimoConnectionClass();
    synchronizedOn(availableBucketsLock(), [] {
      sharedCredentials().AccessKeyId = "AKTEST";
      availableBuckets() = {"a", "b"};
    });
    // The saved settings have a lock of their own. The two locks are taken one after the other,
    // not nested.
    synchronizedOn(bucketSettingsLock(),
                   [] { savedBucketSettings() = json::array({bucketRemote("a"), bucketRemote("b")}); });
    ConnectionSettings::setConnectionLabel("a", bucketRemote("a"), korimoClassName);
    ConnectionSettings::setConnectionLabel("b", bucketRemote("b"), korimoClassName);
    service_ = std::make_shared<LogoutRecordingService>();
    setServiceClass(service_);
    // The one scripted answer is "no", which is what the logout test needs to see a refused
    // question change nothing.
    presenter_ = std::make_shared<test::ScriptedPresenter>(std::vector<RDLAnswer>{RDLAnswer::no});
    setAlertPresenter(presenter_);
    AppDelegateOptions options;
    options.withTrayIcon = false;
    options.withAccountWindows = false;
    // Does nothing, so an action that ends the application cannot end the test's event loop.
    options.exitLoop = [] {};
    // The callback writes to opened_, which is declared after delegate_ and so destroyed before
    // it. TearDown() resets the delegate first to keep the callback from outliving the vector.
    options.openUrl = [this](const std::string& url) { opened_.push_back(url); };
    delegate_ = std::make_unique<TestDelegate>(options);
  }
  void TearDown() override {
    delegate_.reset();
    setAlertPresenter(nullptr);
    setServiceClass(nullptr);
    // Mounted connections outlive the fixture. One left over would make a later logout ask its
    // question where the test expects none.
    for (const auto& c : korimoConnectionClass().mountedConnections()) removeFromMountedList(c.get());
  }

  std::shared_ptr<LogoutRecordingService> service_;
  std::shared_ptr<test::ScriptedPresenter> presenter_;
  std::unique_ptr<TestDelegate> delegate_;
  std::vector<std::string> opened_;
};

TEST_F(AccountActionsTest, OneConnectionsWindowUntilItCloses) {
  delegate_->showConnections();
  // A QPointer becomes null when its widget is deleted, so the test can tell a deleted window from
  // a merely hidden one.
  QPointer<ConnectionsWindow> first = delegate_->connectionsController();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isVisible());
  EXPECT_TRUE(first->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  delegate_->showConnections();
  EXPECT_EQ(delegate_->connectionsController(), first.data()) << "one controller, one window";

  first->close();
  // Deletion may come on a later turn of the event loop, so events are pumped until it has
  // happened.
  ASSERT_TRUE(test::pumpUntil([&] { return first.isNull(); })) << "the closed window goes";
  EXPECT_EQ(delegate_->connectionsController(), nullptr);

  // Editing a connection opens a new window with its row selected.
  delegate_->editMenuAction(bucketEntry("b"));
  ConnectionsWindow* second = delegate_->connectionsController();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->selectedItem());
  EXPECT_EQ(second->selectedItem()->description(), "b");
  EXPECT_NE(second->currentItemViewController(), nullptr) << "its settings pane shows";

  // A connection the window does not list: shown, nothing selected.
  second->clearSelection();
  // The selection was cleared first, so a row selected now could only come from the "zzz" entry.
  delegate_->editMenuAction(bucketEntry("zzz"));
  EXPECT_FALSE(second->selectedItem());
  EXPECT_EQ(delegate_->loginRequests, 0);
}

TEST_F(AccountActionsTest, NotLoggedInAsksForTheLoginInstead) {
  service_->loggedIn = false;
  delegate_->showConnections();
  delegate_->editMenuAction(bucketEntry("a"));
  EXPECT_EQ(delegate_->connectionsController(), nullptr);
  // One request from showConnections() and one from editMenuAction().
  EXPECT_EQ(delegate_->loginRequests, 2);
}

TEST_F(AccountActionsTest, LogoutAsksOnlyWhileConnectionsAreInUse) {
  // Nothing mounted or known: no question, logged out, window closed, the
  // login window asked for.
  delegate_->showConnections();
  QPointer<ConnectionsWindow> window = delegate_->connectionsController();
  delegate_->logoutAction();
  // The logout may still be under way when logoutAction() returns, so the login request is awaited
  // before the counters are read.
  ASSERT_TRUE(test::pumpUntil([&] { return delegate_->loginRequests == 1; }));
  EXPECT_TRUE(presenter_->asked().empty());
  EXPECT_EQ(service_->logouts.load(), 1);
  EXPECT_TRUE(test::pumpUntil([&] { return window.isNull(); }));

  // A mounted connection: the question; "no" changes nothing.
  service_->loggedIn = true;
  ASSERT_TRUE(korimoConnectionClass().connectionForOptions(bucketRemote("a"), false));
  delegate_->showConnections();
  window = delegate_->connectionsController();
  delegate_->logoutAction();
  ASSERT_EQ(presenter_->asked().size(), 1u);
  EXPECT_EQ(presenter_->asked()[0].message, Localizer::localizedStringForKey("menu_logout"));
  EXPECT_EQ(presenter_->asked()[0].detail, Localizer::localizedStringForKey("logoutWarning"));
  // The checks below are for things that must not happen, so there is no condition to wait for.
  // Events run for 100 ms to let a wrongly started logout show itself.
  QTest::qWait(100);
  EXPECT_EQ(service_->logouts.load(), 1);
  EXPECT_TRUE(window && window->isVisible());
  EXPECT_EQ(delegate_->loginRequests, 1);
}

TEST_F(AccountActionsTest, RevealAndHelpPages) {
  delegate_->finderMenuAction(bucketEntry("a"));
  EXPECT_TRUE(delegate_->revealed.empty()) << "an unmounted connection does nothing";
  delegate_->helpAction();
  delegate_->homePageAction();
  ASSERT_EQ(opened_.size(), 2u);
  // rfind() with position 0 can match only at the start, so 0 means the address begins with the
  // prefix.
  EXPECT_EQ(opened_[0].rfind("https://", 0), 0u);
  EXPECT_EQ(opened_[1].rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace korimo

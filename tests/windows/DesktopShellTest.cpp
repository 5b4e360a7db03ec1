// How a user reaches the program on a desktop without a tray: the window
// that stands in for the tray (connections when logged in, login when not)
// with the status menu in its menu bar, a second start bringing it forward
// over the session bus, and the questions of a window opening above it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMenuBar>
#include <QMessageBox>
#include <QTimer>

#include <future>

#include "app/AppDelegate.h"
#include "app/AppTestSupport.h"
#include "engine/ConnectionSettings.h"
#include "app/InstanceActivation.h"
#include "app/PrivateBus.h"
#include "backend/ServiceClassBridge.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "engine/ConnectionRegistry.h"
#include "foundation/Constants.h"
#include "foundation/Localizer.h"
#include "windows/AccountWindowRun.h"
#include "windows/ConnectionsWindow.h"
#include "windows/StatusMenuBar.h"
#include "support/RemoteOptions.h"

namespace korimo {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

using test::bucketRemote;

// The account in memory; no network, no secret store.
class InMemoryAccountService : public ServiceClassBridge {
 public:
  // Set before launch() by the test that needs a logged-out start. It is atomic so that the
  // question may come from another thread.
  std::atomic<bool> loggedIn{true};
  void classSetup() override {}
  bool isLoggedIn() override { return loggedIn; }
};

// Prepares a logged-in account with one saved connection, "a", in the program's shared state.
// Tests adjust the flags first and then call launch(), which builds the delegate on top of that
// state.
class DesktopShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::testApplication();
    korimoConnectionClass();
    // These globals are shared with background work, so they are written under their locks:
    // credentials and bucket list together under one, the saved settings under another.
    synchronizedOn(availableBucketsLock(), [] {
      sharedCredentials().AccessKeyId = "AKTEST";
      availableBuckets() = {"a"};
    });
    synchronizedOn(bucketSettingsLock(), [] { savedBucketSettings() = json::array({bucketRemote("a")}); });
    ConnectionSettings::setConnectionLabel("a", bucketRemote("a"), korimoClassName);
    service_ = std::make_shared<InMemoryAccountService>();
    // Must be in place before launch(), so that the starting program asks this account and not a
    // real one.
    setServiceClass(service_);
  }
  void TearDown() override {
    // The delegate goes first, while the account service it may still ask is set. The global
    // presenter and service are then cleared so that nothing carries over into the next test.
    delegate_.reset();
    setAlertPresenter(nullptr);
    setServiceClass(nullptr);
  }

  // Starts the program as far as isFinishLaunch(), with its surroundings replaced by options. A
  // failed assertion in here ends this helper alone, and the calling test goes on.
  void launch(bool accountWindows) {
    AppDelegateOptions options;
    options.withTrayIcon = false;
    options.withAccountWindows = accountWindows;
    options.exitLoop = [] {};
    // Asked anew at each check, so a test can take the tray away after the start by changing the
    // flag. The check interval of 20 ms keeps that wait short.
    options.trayAvailable = [this] { return trayThere_.load(); };
    options.trayCheckInterval = 20ms;
    options.fuseCheck = [] { return std::optional<std::string>(); };
    delegate_ = std::make_unique<AppDelegate>(options);
    delegate_->init(false);
    delegate_->applicationDidFinishLaunching();
    ASSERT_TRUE(test::pumpUntil([&] { return delegate_->isFinishLaunch(); }));
  }

  // The status menu is the window's menu, with the commands a user needs.
  void expectStatusMenuIn(QWidget* window) {
    QMenuBar* bar = windowStatusMenuBar(window);
    ASSERT_NE(bar, nullptr);
    QMenu* menu = delegate_->menuModel()->menu();
    // The menu in the bar must be the delegate's own status menu, not a copy, so both places offer
    // the same commands.
    EXPECT_TRUE(bar->actions().contains(menu->menuAction()));
    for (const char* item : {"sysMenuAbout", "sysMenuPref", "sysMenuQuit"}) {
      EXPECT_NE(delegate_->menuModel()->action(item), nullptr) << item;
    }
  }

  std::atomic<bool> trayThere_{true};
  std::shared_ptr<InMemoryAccountService> service_;
  std::unique_ptr<AppDelegate> delegate_;
};

TEST_F(DesktopShellTest, WhenTheTrayGoesAwayTheConnectionsWindowCarriesTheStatusMenu) {
  launch(false);
  // Either no window was made or it is hidden; both count as not open.
  EXPECT_FALSE(delegate_->connectionsController() && delegate_->connectionsController()->isVisible())
      << "beside a tray (and with a saved connection) no window opens";
  trayThere_ = false;
  ASSERT_TRUE(test::pumpUntil([&] {
    auto* window = delegate_->connectionsController();
    return window && window->isVisible();
  }));
  ConnectionsWindow* window = delegate_->connectionsController();
  EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) << "an ordinary window";
  expectStatusMenuIn(window);
}

TEST_F(DesktopShellTest, LoggedOutWithoutATrayTheLoginWindowOpensWithTheStatusMenu) {
  service_->loggedIn = false;
  trayThere_ = false;
  bool seen = false;
  QString title;
  // The login window runs its own event loop: it is looked at (and closed)
  // from inside it.
  auto* poll = new QTimer();
  // The timer has to run before launch(): the login window blocks there in its own loop, and code
  // after the call would not be reached while it is open.
  poll->setInterval(20);
  QObject::connect(poll, &QTimer::timeout, [&] {
    QDialog* window = openAccountWindow();
    // The timer keeps firing until it is deleted, so `seen` makes sure that the window is examined
    // and rejected once.
    if (!window || !window->isVisible() || seen) return;
    seen = true;
    title = window->windowTitle();
    expectStatusMenuIn(window);
    window->reject();
  });
  poll->start();
  launch(true);
  EXPECT_TRUE(test::pumpUntil([&] { return seen && !openAccountWindow(); }));
  // The callback refers to locals of this test, so the timer must be gone before they are.
  delete poll;
  EXPECT_EQ(title, "Log in to Korimo");
}

TEST_F(DesktopShellTest, ASecondStartOverTheSessionBusBringsTheWindowForward) {
  test::PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon to run a private session bus";
  launch(false);
  // Two connections with different names let one process play both starts of the program. Under
  // the same name connectToBus() would hand back the existing connection.
  QDBusConnection running = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "running");
  ASSERT_TRUE(running.isConnected());
  InstanceActivationServer server(running, [&] { delegate_->showMainWindow(); });
  ASSERT_TRUE(server.registered());

  QDBusConnection second = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "second");
  // The request waits up to 2 s for its answer, which the server gives from this thread's event
  // loop. Asked from this thread it would block its own answer, so it runs in another one while
  // this thread pumps events.
  auto asked = std::async(std::launch::async, [&] { return askRunningInstanceToActivate(second, 2s); });
  ASSERT_TRUE(test::pumpUntil([&] { return asked.wait_for(0ms) == std::future_status::ready; }));
  EXPECT_TRUE(asked.get());
  ConnectionsWindow* window = delegate_->connectionsController();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());

  // Minimised by the user, then started again: the window comes back from
  // the minimised state, not only raised behind it.
  window->showMinimized();
  // Minimising takes effect through the window system. Without this wait the later check for "not
  // minimised" could pass before the window had been minimised at all.
  ASSERT_TRUE(test::pumpUntil([&] { return window->isMinimized(); }));
  auto again = std::async(std::launch::async, [&] { return askRunningInstanceToActivate(second, 2s); });
  ASSERT_TRUE(test::pumpUntil([&] { return again.wait_for(0ms) == std::future_status::ready; }));
  EXPECT_TRUE(again.get());
  EXPECT_TRUE(test::pumpUntil([&] { return !window->isMinimized(); }));
  EXPECT_TRUE(window->isVisible());
  // Named connections stay open until they are disconnected by name, even when the objects here
  // are gone.
  QDBusConnection::disconnectFromBus("second");
  QDBusConnection::disconnectFromBus("running");
}

TEST_F(DesktopShellTest, NobodyAnsweringOnTheBusIsReported) {
  test::PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon to run a private session bus";
  QDBusConnection alone = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "alone");
  // No server is registered on this fresh bus, so the request must come back false and not hang.
  EXPECT_FALSE(askRunningInstanceToActivate(alone, 200ms));
  QDBusConnection::disconnectFromBus("alone");
}

TEST_F(DesktopShellTest, TheDeleteQuestionIsAChildOfTheConnectionsWindowAndAboveIt) {
  setAlertPresenter(nullptr);  // the real message box
  launch(false);
  delegate_->showConnections();
  ConnectionsWindow* window = delegate_->connectionsController();
  ASSERT_NE(window, nullptr);
  // Beside a tray the window is opened on top of others, unlike the ordinary window that stands in
  // for a missing tray. That is the case where a question could end up hidden below it.
  ASSERT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  window->selectRow(0);
  ASSERT_TRUE(window->selectedItem());
  // Copied, because the selection belongs to the window and may change during the removal.
  const AvailableRootItem item = *window->selectedItem();

  QWidget* parent = nullptr;
  bool onTop = false;
  // removeSelectedItem() does not return until its message box is answered, so the answer is
  // arranged beforehand and given from inside the box's event loop.
  QTimer::singleShot(0, [&] {
    auto* answer = new QTimer();
    answer->setInterval(20);
    // `answer` is captured by value because the function it is local to has returned by the time
    // the timer fires. The rest is captured by reference and lives in the test body.
    QObject::connect(answer, &QTimer::timeout, [&, answer] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // The box may not be up yet; the next tick looks again.
      if (!box) return;
      parent = box->parentWidget();
      onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
      for (QAbstractButton* button : box->buttons()) {
        // The button is found by its localized title, so the test holds in whatever language is in
        // use.
        if (button->text() == QString::fromStdString(Localizer::noButtonTitle())) button->click();
      }
      // The timer is inside its own timeout signal here, so its deletion is left to the event
      // loop.
      answer->deleteLater();
    });
    answer->start();
  });
  window->removeSelectedItem();
  EXPECT_EQ(parent, window);
  EXPECT_TRUE(onTop) << "above a window that stays on top";
  EXPECT_GE(window->rowOfItem(item), 0) << "answered No: the connection stays";
}

}  // namespace
}  // namespace korimo

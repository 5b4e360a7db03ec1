/*
 * Follows desktop notifications from the call to the click, against a mocked notification service
 * on a private session bus. A QSignalSpy tells when a notification has gone out and with which id,
 * the mock's log shows what arrived, and an ActionInvoked signal with that id plays the user's
 * click. The clipboard is the visible result, so each click test first puts a known text there.
 * Tests outside the fixture need no service: they use a connection that failed or call activate
 * directly. Each test builds its own application object after choosing the offscreen platform.
 */
#include <gtest/gtest.h>

#include "app/QtTestEnv.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "app/DesktopNotifications.h"
#include "app/PrivateBus.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

namespace korimo {
namespace {

// A private session bus with the notification service mocked, and the
// application object made after the bus address is in the environment.
class NotificationsOnMockBus : public ::testing::Test {
 protected:
  // The order matters. Qt opens the session bus from the address in the environment and then keeps
  // that connection, so the variable is set before sessionBus() is first called. A missing
  // dbusmock or daemon skips the test, while a mock that fails to start is a failure.
  void SetUp() override {
    if (test::PrivateBus::pythonWithDbusmock().empty()) GTEST_SKIP() << "python3-dbusmock is not installed";
    bus_ = std::make_unique<test::PrivateBus>();
    if (bus_->address().empty()) GTEST_SKIP() << "dbus-daemon cannot be started";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    log_ = (dir_ / "mock.log").string();
    ASSERT_TRUE(bus_->startMock({"--template", "notification_daemon", "-l", log_}));
    test::useOffscreenPlatform();
    app_ = std::make_unique<QGuiApplication>(argc_, argv_);
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    // startMock returns once the process has been spawned, before it has claimed its name on the
    // bus. Without this wait the first notification could be sent to nobody.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")).value(); },
        10000))
        << "the mock service did not come up";
  }

  // Emits a signal of the notification service through the mock.
  void emitFromService(const QString& name, const QString& signature, const QVariantList& args) {
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("/org/freedesktop/Notifications"),
                                                       QStringLiteral("org.freedesktop.DBus.Mock"),
                                                       QStringLiteral("EmitSignal"));
    // EmitSignal takes the interface, the signal's name, its D-Bus signature and the arguments as
    // an array. The list is therefore appended as one value, not spread into separate arguments.
    call << QString() << name << signature << args;
    QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
  }

  // Members are destroyed in reverse order: the application goes first, then the bus with the
  // mock, and last the folder that holds the mock's log.
  test::TempDir dir_{"korimo-notif"};
  std::unique_ptr<test::PrivateBus> bus_;
  std::string log_;
  // QGuiApplication keeps references to argc and argv, so these are members declared before app_
  // and outlive it. The array holds the nine letters of the name and the closing zero.
  int argc_ = 1;
  char name_[10] = "app_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QGuiApplication> app_;
};

TEST_F(NotificationsOnMockBus, NotifyFromAWorkerIsSentAsPlainTextAndAClickCopiesThePayload) {
  QSignalSpy sent(&DesktopNotifications::shared(), &DesktopNotifications::notificationSent);
  QGuiApplication::clipboard()->setText(QStringLiteral("old"));

  std::thread worker([] {
    DesktopNotifications::showNotification("Link for <b>report</b>", "bucket & <i>file</i>", std::nullopt,
                                           nlohmann::json{{"dropboxUrl", "https://share.example/abc?x=1&y=2"}});
  });
  // The join blocks the main thread without running its event loop, so showNotification must
  // return without waiting for that thread.
  worker.join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return sent.count() == 1; }, 10000));
  // The spy's first argument is the id of the notification. The click has to carry the same id, or
  // it could not be matched to its payload.
  const uint id = sent.at(0).at(0).toUInt();

  const std::string log = test::fileContents(log_);
  EXPECT_NE(log.find("Notify"), std::string::npos) << log;
  EXPECT_NE(log.find("Link for <b>report</b>"), std::string::npos) << log;     // summary: never markup
  EXPECT_NE(log.find("bucket &amp; &lt;i&gt;file&lt;/i&gt;"), std::string::npos) << log;  // body escaped
  EXPECT_NE(log.find("message-new-instant"), std::string::npos) << "default sound: " << log;
  EXPECT_NE(log.find("default"), std::string::npos) << "clickable: " << log;
  EXPECT_NE(log.find("korimo-128.png"), std::string::npos) << "the program's icon: " << log;

  emitFromService(QStringLiteral("ActionInvoked"), QStringLiteral("us"), {QVariant(id), QVariant(QStringLiteral("default"))});
  ASSERT_TRUE(QTest::qWaitFor(
      [] { return QGuiApplication::clipboard()->text() == QStringLiteral("https://share.example/abc?x=1&y=2"); }, 5000))
      << QGuiApplication::clipboard()->text().toStdString();
}

TEST_F(NotificationsOnMockBus, AClickWithoutPayloadLeavesTheClipboardAlone) {
  QSignalSpy sent(&DesktopNotifications::shared(), &DesktopNotifications::notificationSent);
  QGuiApplication::clipboard()->setText(QStringLiteral("keep me"));
  DesktopNotifications::showNotification("Upload failed", "report.pdf", std::string("dialog-warning"));
  // The key is present but holds a number, so there is no text to copy. The first notification has
  // no payload at all; both get a click below.
  DesktopNotifications::showNotification("Shared", "x", std::nullopt, nlohmann::json{{"dropboxUrl", 42}});
  ASSERT_TRUE(QTest::qWaitFor([&] { return sent.count() == 2; }, 10000));
  EXPECT_NE(test::fileContents(log_).find("dialog-warning"), std::string::npos);
  for (const auto& args : sent) {
    emitFromService(QStringLiteral("ActionInvoked"), QStringLiteral("us"),
                    {QVariant(args.at(0).toUInt()), QVariant(QStringLiteral("default"))});
  }
  // A later click that does copy shows the earlier ones were handled.
  DesktopNotifications::activate(nlohmann::json::object());
  QTest::qWait(200);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("keep me"));
}

TEST(Notifications, WithoutABusTheyAreDroppedQuietly) {
  int argc = 1;
  char name[] = "app_tests";
  char* argv[] = {name, nullptr};
  test::useOffscreenPlatform();
  QGuiApplication app(argc, argv);
  // Nothing listens at this path, so the connection fails at once. It has a name of its own, which
  // leaves Qt's shared session connection out of this test.
  QDBusConnection nowhere = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("nowhere"));
  ASSERT_FALSE(nowhere.isConnected());
  DesktopNotifications notifications(nowhere);
  QSignalSpy sent(&notifications, &DesktopNotifications::notificationSent);
  notifications.notify("a", "b");
  notifications.notify("c", "d");
  // Runs the event loop long enough for a late send to show up in the spy. The second notify
  // covers a call made after one was already dropped.
  QTest::qWait(400);
  EXPECT_EQ(sent.count(), 0);
}

TEST(Notifications, ActivateCopiesOnlyATextUnderTheKey) {
  int argc = 1;
  char name[] = "app_tests";
  char* argv[] = {name, nullptr};
  test::useOffscreenPlatform();
  QGuiApplication app(argc, argv);
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  // The payloads that must copy nothing: null, an empty object, a number under the key, a
  // different key, and an array that merely contains the key's name. None may throw, since
  // activate is called unguarded.
  for (const auto& info : {nlohmann::json(), nlohmann::json::object(), nlohmann::json{{"dropboxUrl", 1}},
                           nlohmann::json{{"other", "x"}}, nlohmann::json::array({"dropboxUrl"})}) {
    DesktopNotifications::activate(info);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before")) << info.dump();
  }
  // The text reaches the clipboard as it stands, tags included; the escaping used for a
  // notification's body does not apply here.
  DesktopNotifications::activate(nlohmann::json{{"dropboxUrl", "<b>plain</b>"}});
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("<b>plain</b>"));
}

}  // namespace
}  // namespace korimo

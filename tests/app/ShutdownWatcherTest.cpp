/*
 * Runs ShutdownWatcher against a mock logind on a private bus, and once against a bus that cannot
 * be reached. The fixture starts the bus, puts the mock on it and opens one connection. Over that
 * connection the test makes the mock emit shutdown signals and asks it for its inhibitor locks,
 * while the watcher is observed through its own signal and state. The order of set-up matters: bus
 * before mock, application object before connection, and the login1 name registered before a
 * watcher is built.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "app/PrivateBus.h"
#include "app/ShutdownWatcher.h"

namespace korimo {
namespace {

class ShutdownOnMockLogind : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test meets the
    // pointers that are still null.
    if (test::PrivateBus::pythonWithDbusmock().empty()) GTEST_SKIP() << "python3-dbusmock is not installed";
    bus_ = std::make_unique<test::PrivateBus>();
    if (bus_->address().empty()) GTEST_SKIP() << "dbus-daemon cannot be started";
    ASSERT_TRUE(bus_->startMock({"--template", "logind"}, /*system=*/true));
    app_ = std::make_unique<QCoreApplication>(argc_, argv_);
    conn_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), QStringLiteral("mock-system")));
    ASSERT_TRUE(conn_->isConnected());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return conn_->interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1")).value(); },
        10000));
  }

  QDBusMessage managerCall(const QString& iface, const QString& method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                         QStringLiteral("/org/freedesktop/login1"), iface, method);
  }

  // The modes of the inhibitor locks logind holds now.
  QStringList inhibitorModes() {
    QDBusMessage reply = conn_->call(managerCall(QStringLiteral("org.freedesktop.login1.Manager"),
                                                 QStringLiteral("ListInhibitors")),
                                     QDBus::Block, 5000);
    QStringList modes;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return modes;
    const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
      QString what, who, why, mode;
      uint uid = 0, pid = 0;
      arg.beginStructure();
      // The fields must be read in the order they were marshalled, so all six are taken although
      // only two are kept: what "shutdown" with mode "delay" becomes "shutdown/delay".
      arg >> what >> who >> why >> mode >> uid >> pid;
      arg.endStructure();
      modes << what + QLatin1Char('/') + mode;
    }
    arg.endArray();
    return modes;
  }

  void prepareForShutdown(bool starting) {
    QDBusMessage call = managerCall(QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("EmitSignal"));
    // EmitSignal takes interface, signal name, D-Bus signature and an array of arguments; the "b"
    // has to match the single bool in that array.
    call << QStringLiteral("org.freedesktop.login1.Manager") << QStringLiteral("PrepareForShutdown")
         << QStringLiteral("b") << QVariantList{QVariant(starting)};
    QDBusMessage reply = conn_->call(call, QDBus::Block, 5000);
    ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
  }

  std::unique_ptr<test::PrivateBus> bus_;
  // QCoreApplication goes on using argc and argv after its constructor, so they are members
  // declared before app_ and are destroyed after it.
  int argc_ = 1;
  char name_[10] = "app_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> app_;
  std::unique_ptr<QDBusConnection> conn_;
};

TEST_F(ShutdownOnMockLogind, PowerOffBecomesOneSignalWhileADelayLockIsHeld) {
  ShutdownWatcher watcher(*conn_);
  ASSERT_TRUE(watcher.isWatching());
  EXPECT_TRUE(watcher.holdsDelayLock());
  EXPECT_EQ(inhibitorModes(), QStringList{QStringLiteral("shutdown/delay")});
  QSignalSpy started(&watcher, &ShutdownWatcher::shutdownStarting);

  prepareForShutdown(false);  // a cancelled shutdown is not a shutdown
  // The wait processes events, so a signal emitted by mistake has time to arrive; a count read at
  // once would be 0 in either case.
  QTest::qWait(200);
  EXPECT_EQ(started.count(), 0);

  prepareForShutdown(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return started.count() == 1; }, 5000));
  EXPECT_TRUE(watcher.isShuttingDown());
  prepareForShutdown(true);
  QTest::qWait(200);
  EXPECT_EQ(started.count(), 1) << "emitted once";

  watcher.releaseDelayLock();
  EXPECT_FALSE(watcher.holdsDelayLock());
  // The mock runs in its own process and may list the lock for a moment after the watcher has let
  // go, hence the polling.
  EXPECT_TRUE(QTest::qWaitFor([&] { return inhibitorModes().isEmpty(); }, 5000)) << "logind may go on";
}

TEST(ShutdownWatcher, WithoutABusNothingHappens) {
  int argc = 1;
  char name[] = "app_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  // connectToBus reports no failure by itself: it returns a connection that is not connected, and
  // the watcher has to cope with that.
  QDBusConnection nowhere =
      QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/system_bus"), QStringLiteral("none"));
  ShutdownWatcher watcher(nowhere);
  EXPECT_FALSE(watcher.isWatching());
  EXPECT_FALSE(watcher.holdsDelayLock());
  EXPECT_FALSE(watcher.acquireDelayLock());
}

}  // namespace
}  // namespace korimo

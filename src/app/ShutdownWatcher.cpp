/*
 * Subscribes to logind's shutdown signal over D-Bus and turns the first announcement into a single
 * shutdownStarting() emission. The constructor subscribes first and asks for the delay lock only
 * if that worked, so a watcher that cannot hear the signal does not hold up the shutdown. The lock
 * lasts as long as its file descriptor is held. Once shuttingDown_ is set it stays set: later
 * announcements are ignored and a cancelled shutdown no longer renews the lock.
 */
#include "app/ShutdownWatcher.h"

#include <QDBusMessage>
#include <QDBusReply>

#include "foundation/Localizer.h"
#include "foundation/Log.h"

namespace korimo {

namespace {

const QString service = QStringLiteral("org.freedesktop.login1");
const QString objectPath = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
constexpr int callTimeoutMs = 3000;

}  // namespace

ShutdownWatcher::ShutdownWatcher(QDBusConnection bus, bool takeDelayLock, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  if (!bus_.isConnected()) {
    writeLog("No system bus: a power-off is not noticed before it happens");
    return;
  }
  watching_ = bus_.connect(service, objectPath, managerInterface, QStringLiteral("PrepareForShutdown"), this,
                           SLOT(onPrepareForShutdown(bool)));
  if (!watching_) writeLog("Cannot watch logind for power-off: " + bus_.lastError().message().toStdString());
  if (watching_ && takeDelayLock) acquireDelayLock();
}

ShutdownWatcher::~ShutdownWatcher() = default;

bool ShutdownWatcher::acquireDelayLock() {
  // A lock already held is kept, so a repeated call does not ask logind for another.
  if (lock_.isValid()) return true;
  if (!bus_.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(service, objectPath, managerInterface, QStringLiteral("Inhibit"));
  call << QStringLiteral("shutdown")
       << QString::fromUtf8(applicationName.data(), static_cast<qsizetype>(applicationName.size()))
       << QStringLiteral("Finishing uploads and unmounting volumes") << QStringLiteral("delay");
  // Blocks the calling thread until logind answers, for at most 3 seconds.
  QDBusReply<QDBusUnixFileDescriptor> reply = bus_.call(call, QDBus::Block, callTimeoutMs);
  if (!reply.isValid()) {
    writeLog("logind refused the shutdown delay lock: " + reply.error().message().toStdString());
    return false;
  }
  lock_ = reply.value();
  return lock_.isValid();
}

void ShutdownWatcher::releaseDelayLock() {
  // Dropping the descriptor (the object holds a duplicate) ends the lock.
  lock_ = QDBusUnixFileDescriptor();
}

void ShutdownWatcher::onPrepareForShutdown(bool starting) {
  if (!starting) {
    // The shutdown was cancelled: be ready for the next one.
    if (!shuttingDown_) acquireDelayLock();
    return;
  }
  if (shuttingDown_) return;
  // Set before the signal goes out, so a directly connected slot already sees isShuttingDown() as
  // true.
  shuttingDown_ = true;
  writeLog("The machine is shutting down");
  emit shutdownStarting();
}

}  // namespace korimo

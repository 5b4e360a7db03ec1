#include "app/InstanceActivation.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QThread>

#include <unistd.h>

#include <cstdio>

#include "foundation/Log.h"

namespace korimo {

InstanceActivationServer::InstanceActivationServer(QDBusConnection bus, std::function<void()> onActivate,
                                                   QObject* parent)
    : QObject(parent), bus_(std::move(bus)), onActivate_(std::move(onActivate)) {
  if (!bus_.isConnected()) {
    writeLog("no session bus: a second start cannot bring this client's window forward");
    return;
  }
  if (!bus_.registerObject(QString::fromLatin1(instanceObjectPath), this, QDBusConnection::ExportScriptableSlots)) {
    writeLog("the activation object cannot be registered on the session bus");
    return;
  }
  if (!bus_.registerService(QString::fromLatin1(instanceServiceName))) {
    writeLog("the name " + std::string(instanceServiceName) +
             " is taken on the session bus: " + bus_.lastError().message().toStdString());
    bus_.unregisterObject(QString::fromLatin1(instanceObjectPath));
    return;
  }
  registered_ = true;
}

InstanceActivationServer::~InstanceActivationServer() {
  if (!registered_) return;
  bus_.unregisterService(QString::fromLatin1(instanceServiceName));
  bus_.unregisterObject(QString::fromLatin1(instanceObjectPath));
}

void InstanceActivationServer::Activate() {
  if (calledFromDBus()) {
    // A session bus serves one user; a caller of another uid is refused all
    // the same.
    QDBusConnectionInterface* bus = connection().interface();
    bool sameUser = false;
    if (bus) {
      const QDBusReply<uint> uid = bus->serviceUid(message().service());
      sameUser = uid.isValid() && uid.value() == ::getuid();
    }
    if (!sameUser) {
      sendErrorReply(QDBusError::AccessDenied, QStringLiteral("only the same user may activate the client"));
      return;
    }
  }
  writeLog("a second start asked for the window");
  if (onActivate_) onActivate_();
}

bool askRunningInstanceToActivate(QDBusConnection bus, std::chrono::milliseconds patience) {
  if (!bus.isConnected()) return false;
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(instanceServiceName), QString::fromLatin1(instanceObjectPath),
                                       QString::fromLatin1(instanceInterfaceName), QStringLiteral("Activate"));
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ReplyMessage) return true;
    // The running client may still be starting: its name comes a moment
    // after its lock.
    const bool starting = reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown");
    if (!starting || std::chrono::steady_clock::now() >= until) return false;
    // Asked again shortly, within `patience`: this runs once, in a second
    // start before any event loop runs, and a wait for the name to appear on
    // the bus would need one. It must poll.
    QThread::msleep(100);
  }
}

int activateRunningInstance(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (askRunningInstanceToActivate(QDBusConnection::sessionBus(), std::chrono::seconds(10))) {
    std::fputs("Korimo is already running; its window was brought to the front.\n", stderr);
    return 0;
  }
  std::fputs("Korimo is already running for this user, but it could not be reached on the session bus.\n", stderr);
  return 1;
}

}  // namespace korimo

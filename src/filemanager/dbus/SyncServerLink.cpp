#include "filemanager/dbus/SyncServerLink.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <mutex>

#include "filemanager/VQFSyncServer.h"
#include "filemanager/dbus/FinderSyncObject.h"
#include "foundation/Error.h"
#include "foundation/Log.h"
#include "foundation/RankedMutex.h"

namespace korimo {

// The server's transport: posts each push to the link thread. `mu_` guards
// the object pointer, which detach() clears before the object goes.
class LinkPushes : public SyncServerPushes {
 public:
  explicit LinkPushes(FinderSyncObject* object) : object_(object) {}

  void updateDirectoryWatchList(const std::vector<std::string>& mountPaths,
                                const std::optional<std::string>& client) override {
    post([mountPaths, client](FinderSyncObject* o) { o->sendWatchList(mountPaths, client); });
  }
  void setBadge(const std::string& badge, const std::string& path) override {
    post([badge, path](FinderSyncObject* o) { o->sendBadge(badge, path); });
  }
  void detach() {
    std::lock_guard g(mu_);
    object_ = nullptr;
  }

 private:
  template <class F>
  void post(F send) {
    std::lock_guard g(mu_);
    if (!object_) return;
    FinderSyncObject* o = object_;
    // Queued: runs later on the link thread; dropped if the object goes first.
    QMetaObject::invokeMethod(o, [o, send = std::move(send)] { send(o); }, Qt::QueuedConnection);
  }

  RankedMutex mu_{lockRank::leaf, "SyncServerLink::mu_"};
  FinderSyncObject* object_;  // guarded by mu_
};

namespace {

Error linkError(const std::string& text) { return makeError("file-manager link", -1, text); }

}  // namespace

Result<std::unique_ptr<SyncServerLink>> SyncServerLink::start(std::shared_ptr<VQFSyncServer> server,
                                                               Options options) {
  static std::atomic<int> counter{0};
  std::unique_ptr<SyncServerLink> link(new SyncServerLink());
  link->server_ = server;
  link->serviceName_ = options.serviceName;
  link->connectionName_ = "korimo-filemanager-link-" + std::to_string(++counter);
  const QString connectionName = QString::fromStdString(link->connectionName_);
  QDBusConnection bus = options.busAddress.empty()
                            ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName)
                            : QDBusConnection::connectToBus(QString::fromStdString(options.busAddress), connectionName);
  if (!bus.isConnected()) {
    const std::string why = bus.lastError().message().toStdString();
    QDBusConnection::disconnectFromBus(connectionName);
    link->connectionName_.clear();
    return linkError("no session bus: " + why);
  }

  link->thread_ = std::make_unique<QThread>();
  link->thread_->setObjectName(QStringLiteral("file-manager link"));
  link->object_ = new FinderSyncObject(server, bus, static_cast<uint>(options.allowedUid));
  link->object_->moveToThread(link->thread_.get());
  QObject::connect(link->thread_.get(), &QThread::finished, link->object_, &QObject::deleteLater);
  link->thread_->start();

  // The object is put on the bus from its own thread (the bus makes helper
  // objects next to it there). The thread is idle, and the calls end with
  // the bus's own time-out.
  std::string why;
  QMetaObject::invokeMethod(
      link->object_,
      [&] {
        const QString path = QString::fromStdString(findersync::objectPath());
        const QString interface = QString::fromStdString(findersync::interfaceName());
        if (!bus.registerObject(path, interface, link->object_,
                                QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals)) {
          why = "the object " + findersync::objectPath() + " cannot be put on the bus";
          return;
        }
        QDBusReply<QDBusConnectionInterface::RegisterServiceReply> owned = bus.interface()->registerService(
            QString::fromStdString(options.serviceName), QDBusConnectionInterface::DontQueueService,
            QDBusConnectionInterface::DontAllowReplacement);
        if (!owned.isValid() || owned.value() != QDBusConnectionInterface::ServiceRegistered) {
          why = "the name " + options.serviceName + " cannot be taken: " +
                (owned.isValid() ? "it is owned by another program" : owned.error().message().toStdString());
        }
      },
      Qt::BlockingQueuedConnection);
  if (!why.empty()) return linkError(why);
  link->pushes_ = std::make_shared<LinkPushes>(link->object_);
  server->setPushes(link->pushes_);
  writeLog("file-manager link: serving " + options.serviceName + " on the session bus");
  return link;
}

SyncServerLink::~SyncServerLink() {
  if (pushes_) {
    // The server stops handing pushes over first; what it already handed
    // over is dropped with the object.
    server_->setPushes(nullptr);
    pushes_->detach();
  }
  if (thread_ && thread_->isRunning() && !connectionName_.empty()) {
    QDBusConnection bus = QDBusConnection(QString::fromStdString(connectionName_));
    const std::string name = serviceName_;
    QMetaObject::invokeMethod(
        object_,
        [bus, name]() mutable {
          bus.unregisterObject(QString::fromStdString(findersync::objectPath()));
          if (bus.isConnected()) (void)bus.interface()->unregisterService(QString::fromStdString(name));
        },
        Qt::BlockingQueuedConnection);
  }
  if (thread_) {
    thread_->quit();
    if (!thread_->wait(QDeadlineTimer(5000))) {
      // It never waits on anything but the bus daemon; leaving it is safer
      // than ending it in the middle of a call.
      writeLog("file-manager link: the link thread did not end within 5 s");
      (void)thread_.release();
    }
  }
  if (!connectionName_.empty()) QDBusConnection::disconnectFromBus(QString::fromStdString(connectionName_));
}

std::string SyncServerLink::uniqueName() const {
  return QDBusConnection(QString::fromStdString(connectionName_)).baseService().toStdString();
}

}  // namespace korimo

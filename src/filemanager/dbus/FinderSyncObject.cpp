/*
 * Puts the server on D-Bus: incoming calls are checked for the caller's user and handed to
 * `server_`, and the server's pushes go out as signals. Registering makes a client known by its
 * bus name, which spares it later user checks and starts a watch on its presence. When the name
 * leaves the bus, clientLeft() undoes both and tells the server. The bus address of a caller, not
 * anything it sends, is its identity throughout.
 */
#include "filemanager/dbus/FinderSyncObject.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QUrl>

#include "filemanager/VQFSyncServer.h"
#include "foundation/Log.h"

namespace korimo {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
const QString objectPath = q(findersync::objectPath());
const QString interfaceName = q(findersync::interfaceName());

}  // namespace

FinderSyncObject::FinderSyncObject(std::shared_ptr<VQFSyncServer> server, QDBusConnection bus, uint allowedUid)
    : server_(std::move(server)),
      bus_(std::move(bus)),
      allowedUid_(allowedUid),
      clientWatcher_(new QDBusServiceWatcher(this)) {
  clientWatcher_->setConnection(bus_);
  // Only departures matter here; names are added one by one as clients register.
  clientWatcher_->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
  connect(clientWatcher_, &QDBusServiceWatcher::serviceUnregistered, this, &FinderSyncObject::clientLeft);
}

// Must come first in every method that serves a caller. On refusal the error reply is already
// sent, so the caller of this function just returns and QtDBus ignores the value it returns.
bool FinderSyncObject::callerAllowed(const char* method) {
  // A direct call within the process has no sender to check.
  if (!calledFromDBus()) return true;
  const QString sender = message().service();
  // Holds because the bus does not give a unique name to another connection later. Clients that
  // never registered are looked up on each call.
  if (checkedClients_.contains(sender)) return true;
  QDBusReply<uint> uid = bus_.interface()->serviceUid(sender);
  // A failed lookup is refused as well. With `allowedUid_` 1000, a caller of user 1001 gets
  // AccessDenied.
  if (uid.isValid() && uid.value() == allowedUid_) return true;
  const std::string who = uid.isValid() ? "user " + std::to_string(uid.value()) : "an unknown user";
  writeLog(std::string("file-manager link: ") + method + " from " + sender.toStdString() + " (" + who +
           ") refused: only this program's user is served");
  sendErrorReply(QDBusError::AccessDenied, QStringLiteral("only the user running the program is served"));
  return false;
}

void FinderSyncObject::registerClient() {
  if (!callerAllowed(findersync::registerClientMethod)) return;
  const QString sender = message().service();
  if (!checkedClients_.contains(sender)) {
    checkedClients_.insert(sender);
    // Watch first, then check: a client that left before the watch began triggers no signal, and
    // its entry would stay for good.
    clientWatcher_->addWatchedService(sender);
    // It may have left before the watch began.
    if (!bus_.interface()->isServiceRegistered(sender).value()) {
      clientLeft(sender);
      return;
    }
  }
  // Also reached on a repeated registration, which skips the watch but is still passed on.
  server_->registerClient(sender.toStdString());
}

void FinderSyncObject::clientLeft(const QString& name) {
  clientWatcher_->removeWatchedService(name);
  // Forgotten here, so the set does not grow with clients that are gone.
  checkedClients_.remove(name);
  server_->clientGone(name.toStdString());
}

QString FinderSyncObject::askForBadge(const QString& path, bool isFolder) {
  if (!callerAllowed(findersync::askForBadgeMethod)) return {};
  return q(server_->askForBadge(path.toStdString(), isFolder));
}

qulonglong FinderSyncObject::askForMenu(const QString& path) {
  if (!callerAllowed(findersync::askForMenuMethod)) return 0;
  return server_->askForMenu(path.toStdString());
}

QString FinderSyncObject::localize(const QString& key) {
  if (!callerAllowed(findersync::localizeMethod)) return {};
  return q(server_->localize(key.toStdString()));
}

void FinderSyncObject::forward(findersync::FinderRequest request, const QString& path) {
  if (!callerAllowed(findersync::requestName(request))) return;
  // True means the request was queued for the main queue, not carried out, so the client's empty
  // reply says nothing about the outcome.
  if (!server_->request(request, path.toStdString())) {
    sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("not a path on a mounted volume"));
  }
}

// SyncClientProxy calls these by findersync::requestName(), so each method name has to match the
// name of its request.
void FinderSyncObject::encrypt(const QString& path) { forward(findersync::FinderRequest::encrypt, path); }
void FinderSyncObject::decrypt(const QString& path) { forward(findersync::FinderRequest::decrypt, path); }
void FinderSyncObject::lock(const QString& path) { forward(findersync::FinderRequest::lock, path); }
void FinderSyncObject::unlock(const QString& path) { forward(findersync::FinderRequest::unlock, path); }
void FinderSyncObject::s3link(const QString& path) { forward(findersync::FinderRequest::s3link, path); }
void FinderSyncObject::s3makePublic(const QString& path) { forward(findersync::FinderRequest::s3makePublic, path); }
void FinderSyncObject::s3makePrivate(const QString& path) { forward(findersync::FinderRequest::s3makePrivate, path); }

void FinderSyncObject::sendWatchList(const std::vector<std::string>& mountPaths,
                                     const std::optional<std::string>& client) {
  QStringList uris;
  for (const std::string& path : mountPaths) uris << QUrl::fromLocalFile(q(path)).toString(QUrl::FullyEncoded);
  const QString name = q(findersync::watchListSignal);
  // A targeted signal reaches the new client alone; the others already have the list.
  QDBusMessage signal = client ? QDBusMessage::createTargetedSignal(q(*client), objectPath, interfaceName, name)
                               : QDBusMessage::createSignal(objectPath, interfaceName, name);
  signal << uris;
  bus_.send(signal);
}

void FinderSyncObject::sendBadge(const std::string& badge, const std::string& path) {
  QDBusMessage signal = QDBusMessage::createSignal(objectPath, interfaceName, q(findersync::badgeSignal));
  // Badge first, then path, the order onBadge() takes them in. Unlike the watch list, the path
  // goes out plain, not as a URI.
  signal << q(badge) << q(path);
  bus_.send(signal);
}

}  // namespace korimo

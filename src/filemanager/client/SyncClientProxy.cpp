/*
 * Keeps one session to the server alive on a private bus connection and turns its signals into
 * delegate calls. start() is both the entry point and the retry step: it opens the bus, looks up
 * the server's owner and registers, or arms the timer that runs it again. Questions and requests
 * go through call(), which drops the session when it finds the bus lost. A change of owner ends
 * the session the same way, through connectionDied(), and the timer then leads back to start().
 * `connected_` gates the questions and requests, but not the incoming pushes.
 */
#include "filemanager/client/SyncClientProxy.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QUrl>

#include <atomic>

namespace korimo {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

const QString busService = QStringLiteral("org.freedesktop.DBus");
const QString busPath = QStringLiteral("/org/freedesktop/DBus");

}  // namespace

// Opens nothing yet: `bus_` starts unconnected, so the first start() makes ensureBus() do the
// work.
SyncClientProxy::SyncClientProxy(std::weak_ptr<SyncClientProxyDelegate> delegate, std::string serverName,
                                 Options options, QObject* parent)
    : QObject(parent),
      serverName_(std::move(serverName)),
      options_(std::move(options)),
      delegate_(std::move(delegate)),
      bus_(QString()) {
  // Single shot, because each failed start() arms it again and a successful one must leave it
  // idle.
  retry_.setSingleShot(true);
  retry_.setInterval(options_.retryInterval);
  connect(&retry_, &QTimer::timeout, this, &SyncClientProxy::start);
}

// The watcher sits on the connection, so it goes before the connection is closed.
SyncClientProxy::~SyncClientProxy() {
  retry_.stop();
  delete ownerWatcher_;
  if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
}

// Returns a strong reference, so the delegate cannot be destroyed during the callback. The mutex
// is released on return, which lets a callback call setDelegate() without deadlock.
std::shared_ptr<SyncClientProxyDelegate> SyncClientProxy::delegate() const {
  std::lock_guard g(delegateMu_);
  return delegate_.lock();
}

void SyncClientProxy::setDelegate(std::weak_ptr<SyncClientProxyDelegate> delegate) {
  std::lock_guard g(delegateMu_);
  delegate_ = std::move(delegate);
}

bool SyncClientProxy::ensureBus() {
  if (bus_.isConnected()) return true;
  // A bus connection that was lost is replaced by a new one.
  static std::atomic<int> counter{0};
  // The old watcher belongs to the lost connection and would report nothing on the new one.
  delete ownerWatcher_;
  ownerWatcher_ = nullptr;
  if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
  // Qt hands back an existing connection when a name is reused, so each attempt in the process
  // takes a fresh number, also across several proxies.
  connectionName_ = QStringLiteral("korimo-sync-client-%1").arg(++counter);
  bus_ = options_.busAddress.empty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_)
                                     : QDBusConnection::connectToBus(q(options_.busAddress), connectionName_);
  if (!bus_.isConnected()) return false;
  const QString path = q(findersync::objectPath());
  const QString interface = q(findersync::interfaceName());
  // Subscribed before start() registers: the server answers a registration by pushing the watch
  // list, which would be missed otherwise. The slots are named as text, so their parameter lists
  // must keep matching the signals; the compiler does not check it.
  bus_.connect(q(serverName_), path, interface, q(findersync::watchListSignal), this, SLOT(onWatchList(QStringList)));
  bus_.connect(q(serverName_), path, interface, q(findersync::badgeSignal), this, SLOT(onBadge(QString, QString)));
  ownerWatcher_ = new QDBusServiceWatcher(q(serverName_), bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(ownerWatcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, &SyncClientProxy::onOwnerChanged);
  return true;
}

void SyncClientProxy::start() {
  if (connected_) return;
  if (!ensureBus()) {
    scheduleRetry();
    return;
  }
  // Asks the bus itself who owns the name. With no owner this gives an error reply, which leads to
  // a retry.
  QDBusMessage ask = QDBusMessage::createMethodCall(busService, busPath, busService, QStringLiteral("GetNameOwner"));
  ask << q(serverName_);
  const QDBusMessage owner = bus_.call(ask, QDBus::Block, static_cast<int>(options_.callTimeout.count()));
  if (owner.type() != QDBusMessage::ReplyMessage || owner.arguments().isEmpty()) {
    scheduleRetry();
    return;
  }
  serverOwner_ = owner.arguments().first().toString();
  // Set before registering: if call() finds the bus lost, connectionDied() acts only while this is
  // true, and it is what arms the retry.
  connected_ = true;
  retry_.stop();
  // A failed registration is not repeated until the connection dies.
  QDBusMessage ignored;
  (void)call(findersync::registerClientMethod, {}, &ignored);
}

void SyncClientProxy::scheduleRetry() {
  // A running timer is left alone, so repeated failures do not push the next attempt further away.
  if (!retry_.isActive()) retry_.start();
}

void SyncClientProxy::connectionDied() {
  if (!connected_) return;
  // The state is cleared before the delegate is told, so it sees isConnected() false, and a second
  // report of the same loss returns above.
  connected_ = false;
  serverOwner_.clear();
  if (auto d = delegate()) d->connectionDidDie();
  scheduleRetry();
}

void SyncClientProxy::onOwnerChanged(const QString& /*service*/, const QString& oldOwner, const QString& newOwner) {
  if (!connected_) return;
  // Either the name is free, or our server was replaced: with `serverOwner_` ":1.5", a change from
  // ":1.5" to ":1.9" ends the session, and the retry registers with ":1.9". A late notice of
  // ":1.9" first taking the name, after start() already found it, has an empty old owner and is
  // ignored.
  if (newOwner.isEmpty() || oldOwner == serverOwner_) connectionDied();
}

bool SyncClientProxy::call(const char* method, const QVariantList& args, QDBusMessage* reply, std::string* error) {
  if (!bus_.isConnected()) {
    // The bus itself went away: so did the server, as far as we can tell.
    connectionDied();
    if (error) *error = "the session bus connection was lost";
    return false;
  }
  QDBusMessage message =
      QDBusMessage::createMethodCall(q(serverName_), q(findersync::objectPath()), q(findersync::interfaceName()), method);
  message.setArguments(args);
  *reply = bus_.call(message, QDBus::Block, static_cast<int>(options_.callTimeout.count()));
  if (reply->type() == QDBusMessage::ReplyMessage) return true;
  // A refusal by the server arrives here too, as an error reply, and reads "error name: message".
  if (error) *error = (reply->errorName() + QStringLiteral(": ") + reply->errorMessage()).toStdString();
  return false;
}

std::optional<std::string> SyncClientProxy::askForBadge(const std::string& path, bool isFolder) {
  if (!connected_) return std::nullopt;
  QDBusMessage reply;
  // A reply without exactly one argument counts as a failed call. If call() finds the bus lost,
  // this question still gets "", and the next one gets none.
  if (!call(findersync::askForBadgeMethod, {q(path), isFolder}, &reply) || reply.arguments().size() != 1) {
    return std::string();
  }
  return reply.arguments().first().toString().toStdString();
}

std::uint64_t SyncClientProxy::askForMenu(const std::string& path) {
  if (!connected_) return 0;
  QDBusMessage reply;
  if (!call(findersync::askForMenuMethod, {q(path)}, &reply) || reply.arguments().size() != 1) return 0;
  return reply.arguments().first().toULongLong();
}

std::optional<std::string> SyncClientProxy::localize(const std::string& key) {
  if (!connected_) return std::nullopt;
  QDBusMessage reply;
  if (!call(findersync::localizeMethod, {q(key)}, &reply) || reply.arguments().size() != 1) return key;
  return reply.arguments().first().toString().toStdString();
}

bool SyncClientProxy::request(findersync::FinderRequest request, const std::string& path, std::string* error) {
  if (!connected_) {
    if (error) *error = "not connected to " + serverName_;
    return false;
  }
  QDBusMessage reply;
  // The request's name is the D-Bus method name. Success carries no value, so the reply type alone
  // decides.
  return call(findersync::requestName(request), {q(path)}, &reply, error);
}

void SyncClientProxy::onWatchList(const QStringList& fileUris) {
  std::set<std::string> folders;
  for (const QString& uri : fileUris) {
    const QUrl url(uri, QUrl::StrictMode);
    if (url.isValid() && url.isLocalFile()) folders.insert(url.toLocalFile().toStdString());
  }
  if (auto d = delegate()) d->updateWatchFoldersFS(folders);
}

void SyncClientProxy::onBadge(const QString& badge, const QString& path) {
  if (auto d = delegate()) d->setBadge(badge.toStdString(), path.toStdString());
}

}  // namespace korimo

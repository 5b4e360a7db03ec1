// The client end of the file-manager link, for file-manager extensions and
// the command-line client: it finds the server by its name on the session
// bus, registers so that it gets the pushes (watch list, badges), forwards
// questions and requests with a time-out, turns every transport failure into
// a harmless answer, and looks for the server again every 5 s while it is
// missing or after it went away. Needs QtCore and QtDBus only.
//
// Answers while not connected: askForBadge and localize none, askForMenu 0,
// requests go nowhere. Answers when a call fails (time-out, server gone,
// error reply): askForBadge "", askForMenu 0, localize the key itself.
//
// Threads: an object lives on the thread that calls start(), which must run
// an event loop (the retry timer and the pushes are delivered by it); every
// method is called on that thread. A question blocks that thread for at
// most the call time-out. The delegate is called on that thread; the proxy
// holds it weakly (the delegate pointer is guarded by `delegateMu_`).
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "filemanager/FinderSyncProtocol.h"

class QDBusMessage;
class QDBusServiceWatcher;

namespace korimo {

// What receives the pushes.
class SyncClientProxyDelegate {
 public:
  virtual ~SyncClientProxyDelegate() = default;
  // A new watch list: the local paths of the file URIs the server sent (the
  // mount points of the mounted volumes).
  virtual void updateWatchFoldersFS(const std::set<std::string>& folders) = 0;
  // The badge of `path` ("" for none), as the server sent it.
  virtual void setBadge(const std::string& badge, const std::string& path) = 0;
  // The server went away (told once per connection).
  virtual void connectionDidDie() = 0;
};

struct SyncClientProxyOptions {
  std::string busAddress;                         // empty: the session bus
  std::chrono::milliseconds callTimeout{2000};    // for every call to the server
  std::chrono::milliseconds retryInterval{5000};  // between looks for a missing server
};

class SyncClientProxy : public QObject {
  Q_OBJECT

 public:
  using Options = SyncClientProxyOptions;

  explicit SyncClientProxy(std::weak_ptr<SyncClientProxyDelegate> delegate,
                           std::string serverName = findersync::serviceName(), Options options = {},
                           QObject* parent = nullptr);
  ~SyncClientProxy() override;

  std::shared_ptr<SyncClientProxyDelegate> delegate() const;
  void setDelegate(std::weak_ptr<SyncClientProxyDelegate> delegate);

  // Connects and registers when not connected; when the server is missing,
  // tries again after the retry interval.
  void start();
  bool isConnected() const { return connected_; }

  std::optional<std::string> askForBadge(const std::string& path, bool isFolder);
  std::uint64_t askForMenu(const std::string& path);
  std::optional<std::string> localize(const std::string& key);
  void encrypt(const std::string& path) { (void)request(findersync::FinderRequest::encrypt, path); }
  void decrypt(const std::string& path) { (void)request(findersync::FinderRequest::decrypt, path); }
  void lock(const std::string& path) { (void)request(findersync::FinderRequest::lock, path); }
  void unlock(const std::string& path) { (void)request(findersync::FinderRequest::unlock, path); }
  void s3link(const std::string& path) { (void)request(findersync::FinderRequest::s3link, path); }
  void s3makePublic(const std::string& path) { (void)request(findersync::FinderRequest::s3makePublic, path); }
  void s3makePrivate(const std::string& path) { (void)request(findersync::FinderRequest::s3makePrivate, path); }
  // The request; false when it did not reach the server or the server
  // refused it, with the reason in `error` when given.
  bool request(findersync::FinderRequest request, const std::string& path, std::string* error = nullptr);

 private slots:
  void onWatchList(const QStringList& fileUris);
  void onBadge(const QString& badge, const QString& path);
  void onOwnerChanged(const QString& service, const QString& oldOwner, const QString& newOwner);

 private:
  // A connected bus with the signal subscriptions and the owner watch.
  bool ensureBus();
  void scheduleRetry();
  void connectionDied();
  // The reply of a call to the server, or the error message.
  bool call(const char* method, const QVariantList& args, QDBusMessage* reply, std::string* error = nullptr);

  const std::string serverName_;
  const Options options_;
  mutable std::mutex delegateMu_;
  std::weak_ptr<SyncClientProxyDelegate> delegate_;  // guarded by delegateMu_
  QString connectionName_;                           // of bus_, empty before the first
  QDBusConnection bus_;
  QDBusServiceWatcher* ownerWatcher_ = nullptr;  // child, on bus_
  QTimer retry_;
  bool connected_ = false;
  QString serverOwner_;  // unique name of the server while connected
};

}  // namespace korimo

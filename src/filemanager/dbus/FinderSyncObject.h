// The server object on the bus: one method per server message, two signals
// for the pushes (FinderSyncProtocol.h). It only checks and translates; the
// answers come from VQFSyncServer.
//
// Every caller is checked first: the bus tells the Unix user of the sender,
// and only the program's own user is served (others get AccessDenied, and a
// log line). A request whose path is not on a mounted volume, or has a "."
// or ".." component, gets InvalidArgs (and a log line).
//
// Threads: the object lives on the link thread (SyncServerLink); the bus
// delivers its calls there and the pushes are sent from there. Its fields
// are touched on that thread only, so nothing here is locked.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filemanager/FinderSyncProtocol.h"

class QDBusServiceWatcher;

namespace korimo {

class VQFSyncServer;

class FinderSyncObject : public QObject, protected QDBusContext {
  Q_OBJECT

 public:
  FinderSyncObject(std::shared_ptr<VQFSyncServer> server, QDBusConnection bus, uint allowedUid);

  // Link thread: emits the watch list (file URIs of the mount paths), to
  // `client` alone when given, else to everyone.
  void sendWatchList(const std::vector<std::string>& mountPaths, const std::optional<std::string>& client);
  // Link thread: emits a badge.
  void sendBadge(const std::string& badge, const std::string& path);

 public slots:
  Q_SCRIPTABLE void registerClient();
  Q_SCRIPTABLE QString askForBadge(const QString& path, bool isFolder);
  Q_SCRIPTABLE qulonglong askForMenu(const QString& path);
  Q_SCRIPTABLE QString localize(const QString& key);
  Q_SCRIPTABLE void encrypt(const QString& path);
  Q_SCRIPTABLE void decrypt(const QString& path);
  Q_SCRIPTABLE void lock(const QString& path);
  Q_SCRIPTABLE void unlock(const QString& path);
  Q_SCRIPTABLE void s3link(const QString& path);
  Q_SCRIPTABLE void s3makePublic(const QString& path);
  Q_SCRIPTABLE void s3makePrivate(const QString& path);

 signals:
  // Declared for the introspection data; the link sends them as messages.
  Q_SCRIPTABLE void updateDirectoryWatchList(const QStringList& fileUris);
  Q_SCRIPTABLE void setBadge(const QString& badge, const QString& path);

 private slots:
  void clientLeft(const QString& name);

 private:
  // Whether the sender of the current call runs as the allowed user; when
  // not, the call is answered with an error and logged.
  bool callerAllowed(const char* method);
  void forward(findersync::FinderRequest request, const QString& path);

  std::shared_ptr<VQFSyncServer> server_;
  QDBusConnection bus_;
  const uint allowedUid_;
  QDBusServiceWatcher* clientWatcher_;  // child: the registered clients
  QSet<QString> checkedClients_;        // registered clients whose user was checked
};

}  // namespace korimo

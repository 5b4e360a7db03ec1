// Serves a VQFSyncServer on the D-Bus session bus: a connection of its own,
// the server object (FinderSyncObject) on a thread of its own (the link
// thread), the well-known name "<SocketApiPrefix>.socketApi", and the
// server's pushes turned into signals.
//
// Pushes: the server hands them over on its queue; they are posted to the
// link thread (never waiting) and sent there as signals, which no client
// answers, so a stuck client cannot hold up the server or its callers.
//
// Threads: start() and the destructor on any one thread (the application's
// main thread); needs a QCoreApplication. The destructor detaches the link
// from the server, gives the name up and ends the link thread (bounded wait).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "filemanager/FinderSyncProtocol.h"
#include "foundation/Result.h"

class QThread;

namespace korimo {

class VQFSyncServer;
class FinderSyncObject;
class LinkPushes;

class SyncServerLink {
 public:
  struct Options {
    std::string busAddress;                                  // empty: the session bus
    std::string serviceName = findersync::serviceName();     // the well-known name to own
    uid_t allowedUid = ::getuid();                           // the one user served
  };

  // Connects, puts the object on the bus and takes the name. Fails (with a
  // readable error) when there is no bus or the name is owned already.
  static Result<std::unique_ptr<SyncServerLink>> start(std::shared_ptr<VQFSyncServer> server, Options options);
  ~SyncServerLink();
  SyncServerLink(const SyncServerLink&) = delete;
  SyncServerLink& operator=(const SyncServerLink&) = delete;

  // The unique bus name of the link's connection.
  std::string uniqueName() const;

 private:
  SyncServerLink() = default;

  std::shared_ptr<VQFSyncServer> server_;
  std::shared_ptr<LinkPushes> pushes_;
  std::string connectionName_;
  std::string serviceName_;
  std::unique_ptr<QThread> thread_;
  FinderSyncObject* object_ = nullptr;  // lives on thread_, deleted when it ends
};

}  // namespace korimo

#include "app/FileManagerLink.h"

#include <QCoreApplication>
#include <QObject>

#include <memory>

#include "app/FileManagerRequests.h"
#include "engine/baseMount.h"
#include "filemanager/VQFSyncServer.h"
#include "filemanager/dbus/SyncServerLink.h"
#include "foundation/Log.h"

namespace korimo {

namespace {

// Holds the link for the application's life; it goes when the loop ends
// (or with the application object), while Qt is still there.
class LinkHolder : public QObject {
 public:
  LinkHolder(std::unique_ptr<SyncServerLink> link, QObject* parent) : QObject(parent), link_(std::move(link)) {
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] { link_.reset(); });
  }

 private:
  std::unique_ptr<SyncServerLink> link_;
};

}  // namespace

void startFileManagerLink() {
  std::shared_ptr<VQFSyncServer> server = VQFSyncServer::sharedServer();
  // Without a volumes folder no path is accepted: the root stays unset.
  if (const std::string folder = volumesFolder(); !folder.empty()) server->setRootMountPath(folder);
  server->setRequestHandler(&FileManagerRequests::handle);
  auto link = SyncServerLink::start(server, SyncServerLink::Options{});
  if (!link) {
    writeLog("the file-manager link is not available: " + link.error().localizedDescription());
    return;
  }
  new LinkHolder(std::move(link).value(), QCoreApplication::instance());
}

}  // namespace korimo

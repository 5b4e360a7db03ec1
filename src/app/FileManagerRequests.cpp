/*
 * Resolves the path of a request to its mounted connection and inner path, and stops there when no
 * owner is found. Encryption requests then go on in the calling thread through the installed
 * hooks. Link and visibility requests copy the owner into a block on the global queue and return
 * before the work is done. The menu actions look up the mount path of a connection item and enter
 * through the same request methods.
 */
#include "app/FileManagerRequests.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>

#include "windows/AlertPresenter.h"
#include "app/DesktopNotifications.h"
#include "app/EncryptionRequestHooks.h"
#include "windows/MenuText.h"
#include "app/Prompts.h"
#include "backend/KorimoConnection.h"
#include "filemanager/ConnectionForPath.h"
#include "foundation/DispatchQueue.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/PathHelpers.h"

namespace korimo {

namespace {

using findersync::FinderRequest;

struct Owner {
  ConnectionPtr connection;
  std::string relative;  // the path inside the volume; "" for the mount point
};

// The owning connection of `path` and the path inside its volume; none
// (after the log line) when no mounted volume holds it, or, with
// `serviceOnly`, no volume of the service.
std::optional<Owner> ownerOf(const std::string& path, bool serviceOnly) {
  // Three failures share the one log line below: no connection, a connection with no mount path,
  // and a path that does not lie inside that mount path. With serviceOnly the dynamic cast is
  // tested too, and this is what makes the unchecked static casts in s3link and changeVisibility
  // valid.
  ConnectionPtr c = connectionForPath(path);
  const auto mount = c ? c->mountPath() : std::nullopt;
  std::optional<std::string> relative = mount ? relativePathInVolume(path, *mount) : std::nullopt;
  if (!c || !relative || (serviceOnly && !std::dynamic_pointer_cast<KorimoConnection>(c))) {
    writeLog("not found connection for path " + printablePath(path));
    return std::nullopt;
  }
  return Owner{std::move(c), std::move(*relative)};
}

// The item's name in texts: its last component, the volume's name for the
// mount point.
std::string itemName(const Owner& owner) {
  // Both "" and "/" stand for the volume root, which has no last component to show.
  return owner.relative.empty() || owner.relative == "/" ? owner.connection->volumeName()
                                                         : lastPathComponent(owner.relative);
}

void openEncryptionWindow(EncryptionWindowKind kind, const std::string& path) {
  auto owner = ownerOf(path, false);
  if (!owner) return;
  // Asked only once an owner is known, so a path outside the mounted volumes ends with the log
  // line and no internet check.
  if (!Prompts::checkInternetConnection()) return;
  // The hooks know the whole volume as "/", while ownerOf gives "" for the mount point.
  const std::string folder = owner->relative.empty() ? "/" : owner->relative;
  encryptionRequestHooks().openWindow(kind, owner->connection, folder);
}

// The mount path of a connection item's mounted connection, or none.
std::optional<std::string> mountedVolumeOf(const nlohmann::json& entry) {
  // The order of the tests matters: on a const JSON object, operator[] with an absent key is
  // undefined behaviour, so contains has to come first. The options need only be present; their
  // type is not tested here.
  if (!entry.is_object() || !entry.contains("MountFSClassName") || !entry["MountFSClassName"].is_string() ||
      !entry.contains("MountFSOptions")) {
    return std::nullopt;
  }
  ConnectionPtr c = mountedConnection(entry);
  return c ? c->mountPath() : std::nullopt;
}

}  // namespace

// A return from here means the request was handed on, not that it finished: link and visibility
// work may still be waiting on the global queue.
void FileManagerRequests::handle(FinderRequest request, const std::string& path) {
  switch (request) {
    case FinderRequest::encrypt: return encrypt(path);
    case FinderRequest::decrypt: return decrypt(path);
    case FinderRequest::lock: return lock(path);
    case FinderRequest::unlock: return unlock(path);
    case FinderRequest::s3link: return s3link(path);
    case FinderRequest::s3makePublic: return s3makePublic(path);
    case FinderRequest::s3makePrivate: return s3makePrivate(path);
  }
}

void FileManagerRequests::s3link(const std::string& path) {
  auto owner = ownerOf(path, true);
  if (!owner) return;
  // The block takes its own copy of the owner, and the shared pointer in it keeps the connection
  // alive until the service call is over, even if the volume is unmounted meanwhile.
  globalQueue()->async([owner = *owner] {
    auto korimo = std::static_pointer_cast<KorimoConnection>(owner.connection);
    const std::optional<std::string> link = korimo->publicLink(owner.relative);
    if (!link) {
      writeLog("no public link could be made for " + printablePath(owner.relative));
      return;
    }
    const std::string name = lastPathComponent(owner.relative);
    // The clipboard belongs to the GUI thread, so the finished link is carried back there by
    // value.
    mainQueue()->async([link = *link, name] {
      // Under a plain core application there is no clipboard to use, so this step is passed over.
      if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(QString::fromStdString(link));
      }
      DesktopNotifications::showNotification(formatText(localizedText("share-s3-link-title"), name),
                                             formatText(localizedText("share-s3-link-detail"), name));
    });
  });
}

void FileManagerRequests::s3makePublic(const std::string& path) { changeVisibility(path, true); }

void FileManagerRequests::s3makePrivate(const std::string& path) { changeVisibility(path, false); }

void FileManagerRequests::changeVisibility(const std::string& path, bool makePublic) {
  auto owner = ownerOf(path, true);
  if (!owner) return;
  globalQueue()->async([owner = *owner, makePublic] {
    auto korimo = std::static_pointer_cast<KorimoConnection>(owner.connection);
    const std::string name = itemName(owner);
    if (makePublic) {
      // A whole folder is exposed only when the user says so.
      auto entry = korimo->entryForPath(owner.relative);
      if (entry && (*entry)->isDirectory) {
        // The block needs the answer before it can go on, so it waits here on the global queue and
        // not on the GUI thread.
        const RDLAnswer answer =
            alertOnMainThread(RDLAnswer::yes | RDLAnswer::no,
                              formatText(localizedText("make-public-folder-title"), name),
                              localizedText("make-public-folder-detail"));
        // Only a yes without a no goes ahead. An answer with neither flag counts as a refusal, and
        // nothing is changed.
        if (contains(answer, RDLAnswer::no) || !contains(answer, RDLAnswer::yes)) return;
      }
    }
    // Holds the name and direction by value, so it does not depend on the block's locals if it is
    // called after the block has returned. Full success shows nothing; with three failed objects
    // the detail text is given the count 3.
    auto done = [name, makePublic](const std::vector<std::string>& failed) {
      if (failed.empty()) return;
      DesktopNotifications::showNotification(
          formatText(localizedText(makePublic ? "make-public-failed-title" : "make-private-failed-title"), name),
          formatCounts(localizedText("visibility-failed-detail"), {static_cast<long long>(failed.size())}));
    };
    if (makePublic) {
      (void)korimo->makePublic(owner.relative, done);
    } else {
      (void)korimo->makePrivate(owner.relative, done);
    }
  });
}

void FileManagerRequests::encrypt(const std::string& path) { openEncryptionWindow(EncryptionWindowKind::encrypt, path); }

void FileManagerRequests::decrypt(const std::string& path) { openEncryptionWindow(EncryptionWindowKind::decrypt, path); }

void FileManagerRequests::unlock(const std::string& path) { openEncryptionWindow(EncryptionWindowKind::unlock, path); }

// Unlike the three window requests, this one makes no internet check before it calls the hook.
void FileManagerRequests::lock(const std::string& path) {
  auto owner = ownerOf(path, false);
  if (!owner) return;
  encryptionRequestHooks().lockFolder(owner->connection, owner->relative.empty() ? "/" : owner->relative);
}

// The mount path goes through ownerOf again inside encrypt. There its inner path is "", which
// becomes the folder "/", so the request covers the whole volume. The other three menu actions
// work the same way.
void FileManagerRequests::encryptMenuAction(const nlohmann::json& entry) {
  if (auto mount = mountedVolumeOf(entry)) encrypt(*mount);
}

void FileManagerRequests::decryptMenuAction(const nlohmann::json& entry) {
  if (auto mount = mountedVolumeOf(entry)) decrypt(*mount);
}

void FileManagerRequests::lockMenuAction(const nlohmann::json& entry) {
  if (auto mount = mountedVolumeOf(entry)) lock(*mount);
}

void FileManagerRequests::unlockMenuAction(const nlohmann::json& entry) {
  if (auto mount = mountedVolumeOf(entry)) unlock(*mount);
}

}  // namespace korimo

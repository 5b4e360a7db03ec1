// The tray icon's menu as a model: a QMenu with the fixed skeleton (About,
// login, connection items, the service-outage line, the four upload items,
// preferences, update, help, logout, quit), one item per connection with its connection menu, and the
// rules that show, hide and retitle them. Items carry objectName = their
// title key ("sysMenuAbout", "login_btn", "sysMenuUploads", ...); connection
// items are named "connection", the items of a connection menu after their
// command ("mountMenuAction", "encryptMenuAction", "lockMenuAction",
// "finderMenuAction", "editMenuAction", "appleDoubleMenuAction"). A
// connection item and its menu items carry their entry (JSON text) as data.
// A connection item shows its class's icon; while mounted the icon carries
// the mounted indicator in its corner (white while the item is highlighted),
// and the item's "mounted" property is true.
//
// GUI thread only; no locks of its own (the engine's and the saved
// settings' locks are taken inside the queries it makes, never across menu
// work).
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/TrayIcons.h"
#include "app/UploadCommands.h"

namespace korimo {

// The commands behind the items.
class StatusMenuHandler {
 public:
  virtual ~StatusMenuHandler() = default;
  virtual void showAboutController() {}
  virtual void loginAction() {}
  virtual void logoutAction() {}
  virtual void quitAction() {}
  virtual void retryUploadsAction() {}
  virtual void cancelUploadsAction() {}
  virtual void updateAction() {}
  virtual void helpAction() {}
  virtual void homePageAction() {}
  virtual void changeAutoStart() {}
  virtual void changeAutoMount() {}
  virtual void changeAppleDouble(const std::string& /*preferenceKey*/) {}
  virtual void mountMenuAction(QAction* /*sender*/, const nlohmann::json& /*entry*/) {}
  virtual void finderMenuAction(const nlohmann::json& /*entry*/) {}
  virtual void editMenuAction(const nlohmann::json& /*entry*/) {}
  virtual void appleDoubleMenuAction(const nlohmann::json& /*entry*/) {}
  // The encryption items: "encrypt", "decrypt", "lock" or "unlock" for the
  // whole volume of the entry.
  virtual void encryptionMenuAction(const std::string& /*command*/, const nlohmann::json& /*entry*/) {}
  // Whether somebody is logged in (decides login / logout visibility).
  virtual bool isLoggedIn() { return false; }
};

class StatusMenuModel : public QObject {
  Q_OBJECT
 public:
  // Builds the skeleton; the two FUSE-only preference items exist only when
  // `fuseUsable`.
  StatusMenuModel(StatusMenuHandler& handler, bool fuseUsable);
  ~StatusMenuModel() override;

  QMenu* menu() const { return menu_.get(); }
  // The first item of that objectName anywhere in the menu tree.
  QAction* action(const QString& objectName) const;
  // The connection items, in menu order.
  QList<QAction*> connectionItems() const;

  // Brings the connection items in line with `entries` (the entries to
  // show, in order) and the icon with the number of known connections.
  void updateMenu(const nlohmann::json& entries, std::size_t knownConnections);
  // Refreshes an existing item of the same connection; false when none.
  bool refreshConnectionItem(const nlohmann::json& entry);
  // Fills `menu` with the connection menu of `entry`.
  void buildConnectionMenu(QMenu* menu, const nlohmann::json& entry, bool withEditItem);
  // Login / logout visibility and the preference check marks.
  void validateSkeleton();
  // Item 1's title, items 2, 3 and 7 and item 4's enabled state.
  void validateConnectionMenu(QMenu* menu);
  void refreshMountIndicators(QAction* highlighted);
  // The four upload items and the icon.
  void setUploadCounts(const UploadCounts& counts);
  // The line saying that the service at `server` cannot be reached (shown
  // while `outage`), and the icon.
  void setServiceOutage(bool outage, const std::string& server);

  // Marks item 1 of a connection menu busy (no command, title kept) or
  // ready again with its title by the mounted state.
  void setMountItemBusy(QAction* item, bool busy);

  // Whether the icon shows uploads (a connection is known).
  bool showsUploadIcon() const { return uploadIcon_; }
  // The icon's state: failed while uploads failed or the service cannot be
  // reached, else uploading while a connection is known, else idle.
  TrayState trayState() const;
  // Called when the icon should change.
  std::function<void(TrayState state)> onIconChange;

  static nlohmann::json entryOf(const QAction* action);

 private:
  QAction* addItem(QMenu* menu, const char* key, std::function<void()> command);
  QAction* addCheckItem(QMenu* menu, const char* key, const std::string& preference, std::function<void()> command);
  void setIcon(bool uploadIcon);
  void setFailures(bool failedUploads, bool outage);
  QAction* mountIndicatorTarget(QAction* item);

  StatusMenuHandler& handler_;
  std::unique_ptr<QMenu> menu_;
  bool uploadIcon_ = false;
  bool failedUploads_ = false;
  bool outage_ = false;
};

// The upload line: the files being sent, those waiting for another try and
// the failed ones, each with its count and plural form (from the string
// tables), a zero left out.
std::string uploadsLineText(const UploadCounts& counts);

// Whether the entry's connection is mounted now (false for an entry whose
// class is unknown or not a connection class).
bool entryIsMounted(const nlohmann::json& entry);

}  // namespace korimo

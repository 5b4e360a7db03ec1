// The connections window: the saved connections as a list, the settings
// pane of the selected one beside it (or, with nothing selected, a view
// with the add-bucket button), the add/remove control and a context menu
// per row. While the pane holds settings its validation rejects, neither
// the selection nor the window's close goes past it; a window-modal sheet
// then offers to edit on, revert or delete.
//
// The list follows the saved connections: it is rebuilt on
// "AttachedPluginsDidChange" and keeps the selected connection selected.
// The add menu opens at once from the bucket names kept in memory and is
// completed by a refresh that asks the service on a worker.
//
// Threading: GUI thread only. The bucket refresh and the removal of a
// connection (which may unmount) run on the global queue and come back
// through the main queue; a window closed meanwhile is skipped. Locks are
// the backend's: availableBucketsLock and bucketSettingsLock (never
// together) and connectionSettingsLock (taken after bucketSettingsLock),
// each held only for a copy or one change, never across a wait; the GUI
// thread waits for availableBucketsLock at most guiLockWait.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QMessageBox>
#include <QPointer>
#include <QTableWidget>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "foundation/NotificationCenter.h"
#include "windows/AvailableRootItem.h"
#include "windows/FSPluginPreferencesController.h"

class QMenu;
class QToolButton;
class QFrame;

namespace korimo {

// The list of the window. It asks before the user moves the selection;
// selections made by code are not asked about.
class ConnectionsTable : public QTableWidget {
  Q_OBJECT
 public:
  explicit ConnectionsTable(QWidget* parent = nullptr);
  std::function<bool()> selectionShouldChange;
  // Drops the current row when no row is selected.
  void dropCurrentWithoutSelection();

 protected:
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event) const override;
  // Qt makes the first row current when the list takes the focus, and the
  // style tints the current row: with nothing selected the list keeps no
  // current row, so no row looks chosen while the pane asks for a choice.
  void focusInEvent(QFocusEvent* event) override;
};

class ConnectionsWindow : public QWidget {
  Q_OBJECT
 public:
  // Response codes of the bad-settings sheet, in button order.
  enum SheetResponse { sheetEdit = 1000, sheetRevert = 1001, sheetDelete = 1002 };

  explicit ConnectionsWindow(QWidget* parent = nullptr);
  ~ConnectionsWindow() override;

  // Fills a menu with the per-connection commands of an entry (the status
  // menu's, without the edit item). Unset: the context menu stays empty.
  std::function<void(QMenu* menu, const nlohmann::json& entry)> connectionMenuBuilder;

  ConnectionsTable* connectionsTable() const { return connectionsTable_; }
  QFrame* connectionBox() const { return connectionBox_; }
  QWidget* buttonsView() const { return buttonsView_; }
  QWidget* addRemoveControl() const { return addRemoveControl_; }
  QMenu* addBucketMenu() const { return addBucketMenu_; }
  FSPluginPreferencesController* currentItemViewController() const { return currentItemViewController_; }
  const std::optional<AvailableRootItem>& currentItem() const { return currentItem_; }
  const std::vector<AvailableRootItem>& customPlugins() const { return customPlugins_; }
  QMessageBox* badSettingsSheet() const { return badSettingsSheet_; }

  std::optional<AvailableRootItem> selectedItem() const;
  void selectRow(int row);
  void clearSelection();
  int rowOfItem(const AvailableRootItem& item) const;

  void updateSelectedItem();
  void showItem(const AvailableRootItem& item);
  void reloadItems();
  bool confirmCurrentSettings();
  void badSettingsSheetDidEnd(int response);
  void settingsPaneDidComplete(const std::optional<nlohmann::json>& settings, const AvailableRootItem& item);
  bool selectionShouldChangeInTableView();
  void tableViewSelectionDidChange();
  // Fills `menu` with the commands of the row `clickedRow` (nothing for a
  // row outside the list).
  void menuNeedsUpdate(QMenu* menu, int clickedRow);
  QMenu* contextMenu() const { return contextMenu_; }

  // The add/remove control: 0 opens the add-bucket menu, 1 removes the
  // selected connection.
  void addRemoveAction(int selectedSegment);
  bool isSegmentEnabled(int segment) const;
  void openAddBucketMenu();
  // On a worker: the account's bucket names from the service, stored and
  // merged into the window's menu on the main queue (skipped when the
  // window has gone). A failure changes nothing and shows nothing.
  static void refreshAvailableBuckets(QPointer<ConnectionsWindow> window);
  // How many refreshes are still running (tests wait for none before they
  // end).
  static int refreshesRunning();
  void mergeAvailableBuckets(const std::vector<std::string>& buckets);
  void addBacketAction(QAction* sender);
  void removeSelectedItem();

  // Closing passes the settings guard.
  void cancel() { close(); }
  // Closes without asking the pane (at logout).
  void closeWithoutConfirming();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void windowDidLoad();
  bool windowShouldClose();
  void clearBox();
  void dropCurrentPane();
  void refreshRowStyles();
  void updateSegments();
  QAction* addBucketItem(const std::string& bucket, bool enabled);
  void saveFrame();

  ConnectionsTable* connectionsTable_ = nullptr;
  QFrame* connectionBox_ = nullptr;
  QWidget* boxContent_ = nullptr;
  QWidget* buttonsView_ = nullptr;
  QWidget* addRemoveControl_ = nullptr;
  QToolButton* addSegment_ = nullptr;
  QToolButton* removeSegment_ = nullptr;
  QMenu* addBucketMenu_ = nullptr;
  QMenu* contextMenu_ = nullptr;
  QPointer<FSPluginPreferencesController> currentItemViewController_;
  std::optional<AvailableRootItem> currentItem_;
  std::vector<AvailableRootItem> customPlugins_;
  QPointer<QMessageBox> badSettingsSheet_;
  std::optional<AvailableRootItem> sheetItem_;  // the item the sheet names
  NotificationCenter::ObserverId observer_ = 0;
  bool frameRestored_ = false;
  bool closingWithoutConfirming_ = false;
};

}  // namespace korimo

/*
 * Runs the window that lists saved connections beside the settings pane of the selected one.
 * reloadItems() rebuilds the rows, and customPlugins_ holds them in row order, so a row number
 * indexes both. Selection changes lead to updateSelectedItem(), which swaps the box when the
 * selection differs from currentItem_; resetting currentItem_ forces a new pane. Moves by the
 * user, a pane's completion and closing first pass confirmCurrentSettings(), which refuses at once
 * and lets a sheet deliver the answer later. Widgets belong to the GUI thread; bucket names are
 * fetched on a worker and handed back through the main queue.
 */
#include "windows/ConnectionsWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QByteArray>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <atomic>
#include <utility>

#include "windows/AlertPresenter.h"
#include "windows/PlainMessageBox.h"
#include "engine/ConnectionSettings.h"
#include "windows/MenuText.h"
#include "backend/ServiceClassBridge.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "engine/ConnectionClass.h"
#include "engine/baseConnection.h"
#include "engine/uploads/QuietFiles.h"
#include "foundation/Constants.h"
#include "foundation/DispatchQueue.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/Monitor.h"
#include "foundation/PathHelpers.h"
#include "foundation/UserDefaults.h"
#include "windows/ConnectionButtonCell.h"
#include "windows/ConnectionCell.h"
#include "windows/FSPluginPreferencesController.h"

namespace korimo {
namespace {

using json = nlohmann::json;

constexpr const char* frameAutosaveName = "ConnectionsWindow";
constexpr const char* frameDefaultsKey = "NSWindow Frame ConnectionsWindow";
constexpr const char* placeholderTag = "tag";
constexpr const char* bucketNameProperty = "bucketName";

std::atomic<int> runningRefreshes{0};

QString qtext(const char* key) { return QString::fromStdString(localizedText(key)); }

// Whether a saved bucket connection already uses the bucket: the last
// component of some "remotePath" is its name.
bool bucketInUse(const json& savedSettings, const std::string& bucket) {
  // Settings that are not an array, and entries without a text path, count as no match. A path of
  // "/photos" has the last component "photos", so it marks that bucket as used; the comparison is
  // exact.
  if (!savedSettings.is_array()) return false;
  for (const json& settings : savedSettings) {
    if (!settings.is_object()) continue;
    auto it = settings.find(remotePathKey);
    if (it != settings.end() && it->is_string() && lastPathComponent(it->get<std::string>()) == bucket) return true;
  }
  return false;
}

// Returns a copy made under the lock, so the caller can go through it without holding the lock. It
// may be out of date by then, which is why addBacketAction() checks again under the lock before it
// saves.
json savedBucketSettingsCopy() {
  return synchronizedOn(bucketSettingsLock(), [] { return savedBucketSettings(); });
}

}  // namespace

// ---- ConnectionsTable ------------------------------------------------------

ConnectionsTable::ConnectionsTable(QWidget* parent) : QTableWidget(parent) {}

// Qt asks here what a click or key should do to the selection, before anything changes, so a veto
// is possible: NoUpdate leaves the selected row as it is. A refused move is dropped, not
// remembered; the user has to make it again.
QItemSelectionModel::SelectionFlags ConnectionsTable::selectionCommand(const QModelIndex& index,
                                                                       const QEvent* event) const {
  QItemSelectionModel::SelectionFlags flags = QTableWidget::selectionCommand(index, event);
  if (!selectionShouldChange || flags == QItemSelectionModel::NoUpdate || !selectionModel()) return flags;
  // Only the user's moves (a click, a key) to another row are asked about;
  // selectRow() from code comes without an event.
  if (!event) return flags;
  const QModelIndexList rows = selectionModel()->selectedRows();
  const int current = rows.isEmpty() ? -1 : rows.first().row();
  // Row -1 stands for no row on both sides. With row 2 selected, a click on row 2 itself passes
  // without a question, while one on the empty space below the rows is asked about as a move from
  // 2 to -1.
  const int target = index.isValid() ? index.row() : -1;
  if (target == current) return flags;
  if (!selectionShouldChange()) return QItemSelectionModel::NoUpdate;
  return flags;
}

void ConnectionsTable::focusInEvent(QFocusEvent* event) {
  // The base class may give the table a current row on focus when it has none, without selecting
  // it; it has to run first so that this row can be dropped again.
  QTableWidget::focusInEvent(event);
  dropCurrentWithoutSelection();
}

void ConnectionsTable::dropCurrentWithoutSelection() {
  QItemSelectionModel* selection = selectionModel();
  if (selection && !selection->hasSelection() && selection->currentIndex().isValid()) {
    selection->clearCurrentIndex();
    viewport()->update();
  }
}

// ---- ConnectionsWindow -----------------------------------------------------

ConnectionsWindow::ConnectionsWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("ConnectionsWindow"));
  // The window deletes itself once a close is accepted, so work that may outlive it (the observer,
  // worker jobs, a question's nested loop) holds a QPointer and tests it.
  setAttribute(Qt::WA_DeleteOnClose);
  resize(720, 440);

  connectionsTable_ = new ConnectionsTable(this);
  connectionsTable_->setObjectName(QStringLiteral("connectionsTable"));
  connectionsTable_->setColumnCount(1);
  connectionsTable_->horizontalHeader()->hide();
  connectionsTable_->horizontalHeader()->setStretchLastSection(true);
  connectionsTable_->verticalHeader()->hide();
  connectionsTable_->verticalHeader()->setDefaultSectionSize(52);
  connectionsTable_->setSelectionBehavior(QAbstractItemView::SelectRows);
  connectionsTable_->setSelectionMode(QAbstractItemView::SingleSelection);
  connectionsTable_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  connectionsTable_->setShowGrid(false);
  connectionsTable_->setContextMenuPolicy(Qt::CustomContextMenu);
  connectionsTable_->setMinimumWidth(240);
  connectionsTable_->selectionShouldChange = [this] { return selectionShouldChangeInTableView(); };

  addRemoveControl_ = new QWidget(this);
  addRemoveControl_->setObjectName(QStringLiteral("addRemoveControl"));
  auto* segments = new QHBoxLayout(addRemoveControl_);
  segments->setContentsMargins(0, 0, 0, 0);
  segments->setSpacing(0);
  addSegment_ = new QToolButton(addRemoveControl_);
  addSegment_->setObjectName(QStringLiteral("addSegment"));
  addSegment_->setText(QStringLiteral("+"));
  addSegment_->setToolTip(qtext("addBucketTooltip"));
  removeSegment_ = new QToolButton(addRemoveControl_);
  removeSegment_->setObjectName(QStringLiteral("removeSegment"));
  removeSegment_->setText(QString::fromUtf8("\u2212"));
  removeSegment_->setToolTip(qtext("removeConnectionTooltip"));
  segments->addWidget(addSegment_);
  segments->addWidget(removeSegment_);
  segments->addStretch(1);
  connect(addSegment_, &QToolButton::clicked, this, [this] { addRemoveAction(0); });
  connect(removeSegment_, &QToolButton::clicked, this, [this] { addRemoveAction(1); });

  connectionBox_ = new QFrame(this);
  connectionBox_->setObjectName(QStringLiteral("connectionBox"));
  connectionBox_->setFrameShape(QFrame::StyledPanel);
  auto* boxLayout = new QVBoxLayout(connectionBox_);
  boxLayout->setContentsMargins(8, 8, 8, 8);
  boxContent_ = new QWidget(connectionBox_);
  boxContent_->setObjectName(QStringLiteral("connectionBoxContent"));
  auto* contentLayout = new QVBoxLayout(boxContent_);
  contentLayout->setContentsMargins(0, 2, 0, 2);
  boxLayout->addWidget(boxContent_);

  // What the box shows while no connection is selected.
  buttonsView_ = new QWidget(boxContent_);
  buttonsView_->setObjectName(QStringLiteral("buttonsView"));
  auto* buttonsLayout = new QVBoxLayout(buttonsView_);
  auto* hint = new QLabel(buttonsView_);
  hint->setObjectName(QStringLiteral("buttonsHint"));
  hint->setTextFormat(Qt::PlainText);
  hint->setWordWrap(true);
  hint->setText(qtext("connectionsEmptyHint"));
  auto* addButton = new ConnectionButtonCell(menuTitle(localizedText("addBucketTooltip")), buttonsView_);
  addButton->setObjectName(QStringLiteral("addBucketButton"));
  addButton->setIcon(QIcon(QString::fromStdString(korimoConnectionClass().iconPath())));
  addButton->setMinimumWidth(260);
  connect(addButton, &QPushButton::clicked, this, [this] { addRemoveAction(0); });
  buttonsLayout->addStretch(1);
  buttonsLayout->addWidget(hint);
  buttonsLayout->addWidget(addButton, 0, Qt::AlignHCenter);
  buttonsLayout->addStretch(1);
  // Starts hidden and outside the layout; updateSelectedItem() adds it when nothing is selected
  // and clearBox() takes it out again. The same widget is reused, unlike the panes.
  buttonsView_->hide();

  auto* left = new QVBoxLayout();
  left->addWidget(connectionsTable_, 1);
  left->addWidget(addRemoveControl_);
  auto* main = new QHBoxLayout(this);
  main->addLayout(left, 2);
  main->addWidget(connectionBox_, 3);

  addBucketMenu_ = new QMenu(this);
  addBucketMenu_->setObjectName(QStringLiteral("addBucketMenu"));

  connect(connectionsTable_, &QTableWidget::itemSelectionChanged, this, [this] { tableViewSelectionDidChange(); });
  // Called last: it fills the table and the box, so the widgets made above must all exist by then.
  windowDidLoad();
}

ConnectionsWindow::~ConnectionsWindow() {
  if (observer_) NotificationCenter::defaultCenter().removeObserver(observer_);
}

void ConnectionsWindow::windowDidLoad() {
  if (auto frame = standardUserDefaults().objectForKey(frameDefaultsKey); frame && frame->is_string()) {
    // The saved geometry is Base64 text. When restoreGeometry() rejects it, frameRestored_ stays
    // false and showEvent() centres the window as if nothing had been saved.
    frameRestored_ = restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(frame->get<std::string>())));
  }
  setWindowTitle(qtext("ConnectionsWindow.title"));

  QPointer<ConnectionsWindow> self(this);
  // The notification can arrive on another thread, but widgets may be touched on the GUI thread
  // only: there the list reloads at once, elsewhere the reload goes through the main queue. The
  // pointer is tested inside the reload itself, because the window may be gone by the time a
  // queued one runs.
  observer_ = NotificationCenter::defaultCenter().addObserver(
      attachedPluginsDidChangeNotification, nullptr, [self](const Notification&) {
        auto reload = [self] {
          if (self) self->reloadItems();
        };
        if (isMainThread()) {
          reload();
        } else {
          mainQueue()->async(reload);
        }
      });

  reloadItems();
  updateSelectedItem();

  contextMenu_ = new QMenu(connectionsTable_);
  contextMenu_->setObjectName(QStringLiteral("connectionsContextMenu"));
  connect(connectionsTable_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    menuNeedsUpdate(contextMenu_, connectionsTable_->rowAt(pos.y()));
    if (!contextMenu_->isEmpty()) contextMenu_->popup(connectionsTable_->viewport()->mapToGlobal(pos));
  });
}

void ConnectionsWindow::showEvent(QShowEvent* event) {
  if (!frameRestored_) {
    // Set at the first show, so hiding and showing the window again leaves it where the user moved
    // it.
    frameRestored_ = true;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }
  QWidget::showEvent(event);
}

void ConnectionsWindow::saveFrame() {
  standardUserDefaults().setObject(saveGeometry().toBase64().toStdString(), frameDefaultsKey);
  (void)standardUserDefaults().synchronize();
}

// ---- selection and the box -----------------------------------------------

std::optional<AvailableRootItem> ConnectionsWindow::selectedItem() const {
  if (!connectionsTable_->selectionModel()) return std::nullopt;
  const QModelIndexList rows = connectionsTable_->selectionModel()->selectedRows();
  if (rows.isEmpty()) return std::nullopt;
  const int row = rows.first().row();
  if (row < 0 || static_cast<std::size_t>(row) >= customPlugins_.size()) return std::nullopt;
  // A copy is returned, so it stays valid when reloadItems() replaces the vector;
  // removeSelectedItem() relies on that across its question.
  return customPlugins_[static_cast<std::size_t>(row)];
}

void ConnectionsWindow::selectRow(int row) { connectionsTable_->selectRow(row); }

void ConnectionsWindow::clearSelection() { connectionsTable_->clearSelection(); }

int ConnectionsWindow::rowOfItem(const AvailableRootItem& item) const {
  for (std::size_t i = 0; i < customPlugins_.size(); ++i) {
    // Equality ignores labels, so an item built from just a class and options finds its row. With
    // equal entries the first row wins, and the index holds only until the list next changes.
    if (customPlugins_[i].isEqual(item)) return static_cast<int>(i);
  }
  return -1;
}

void ConnectionsWindow::dropCurrentPane() {
  if (!currentItemViewController_) return;
  // The pane may be in the middle of its own action (its completion handler
  // led here): it goes once control is back in the event loop.
  FSPluginPreferencesController* pane = currentItemViewController_;
  currentItemViewController_ = nullptr;
  pane->hide();
  boxContent_->layout()->removeWidget(pane);
  pane->setParent(nullptr);
  pane->deleteLater();
}

void ConnectionsWindow::clearBox() {
  dropCurrentPane();
  boxContent_->layout()->removeWidget(buttonsView_);
  buttonsView_->hide();
}

void ConnectionsWindow::updateSelectedItem() {
  auto selected = selectedItem();
  // The box is kept when the selected item equals the shown one: a reload that selects the same
  // connection again leaves its pane, and what was typed in it, alone. With nothing selected the
  // buttons view is put in again each time; clearBox() has taken it out first, so the layout holds
  // it once.
  if (!(selected && currentItem_ && selected->isEqual(*currentItem_))) {
    clearBox();
    currentItem_.reset();
    if (selected) {
      showItem(*selected);
    } else {
      boxContent_->layout()->addWidget(buttonsView_);
      buttonsView_->show();
    }
  }
  connectionsTable_->dropCurrentWithoutSelection();
  updateSegments();
  refreshRowStyles();
}

void ConnectionsWindow::showItem(const AvailableRootItem& item) {
  const std::string className = item.connectionClassName();
  // An unknown class leaves the box empty and currentItem_ unset, so the next update tries again.
  if (className.empty() || !connectionClassNamed(className)) return;
  clearBox();
  currentItem_ = item;

  QPointer<ConnectionsWindow> self(this);
  auto pane = preferencesController(className, item.options(),
                                    [self, item](const std::optional<json>& settings) {
                                      if (self) self->settingsPaneDidComplete(settings, item);
                                    });
  if (!pane) return;
  // Ownership passes from the smart pointer to the parent widget set on the next line;
  // dropCurrentPane() later undoes this and deletes the pane itself.
  currentItemViewController_ = pane.release();
  currentItemViewController_->setParent(boxContent_);
  QWidget* view = currentItemViewController_->view();
  boxContent_->layout()->addWidget(view);
  view->show();
}

void ConnectionsWindow::updateSegments() {
  // Adding works with or without a selection; removing needs one.
  addSegment_->setEnabled(true);
  // A connection whose mount or unmount is still running stays until it
  // ends.
  auto selected = selectedItem();
  auto options = selected ? selected->options() : std::nullopt;
  removeSegment_->setEnabled(selected.has_value() && !(options && FSPluginPreferencesController::isWorking(*options)));
}

bool ConnectionsWindow::isSegmentEnabled(int segment) const {
  if (segment == 0) return addSegment_->isEnabled();
  if (segment == 1) return removeSegment_->isEnabled();
  return false;
}

void ConnectionsWindow::refreshRowStyles() {
  const QModelIndexList rows =
      connectionsTable_->selectionModel() ? connectionsTable_->selectionModel()->selectedRows() : QModelIndexList();
  const int selected = rows.isEmpty() ? -1 : rows.first().row();
  for (int row = 0; row < connectionsTable_->rowCount(); ++row) {
    if (auto* cell = qobject_cast<ConnectionCell*>(connectionsTable_->cellWidget(row, 0))) {
      // Setting the style is what makes a cell pick up its disabled flag, so rebuilt rows need
      // this pass even when the same connection stays selected.
      cell->setBackgroundStyle(row == selected ? ConnectionCell::BackgroundStyle::dark
                                               : ConnectionCell::BackgroundStyle::light);
    }
  }
}

// ---- the list --------------------------------------------------------------

void ConnectionsWindow::reloadItems() {
  // An unchanged selection keeps its pane, so the mount state shown there has to be refreshed
  // apart from the rebuild of the list.
  if (currentItemViewController_) currentItemViewController_->updateMountButton();

  const json roots = connectionRootItems();
  std::vector<AvailableRootItem> items;
  synchronizedOn(ConnectionSettings::connectionSettingsLock(), [&] {
    const json saved = ConnectionSettings::savedConnectionSettings();
    if (!saved.is_array() || !roots.is_array()) return;
    for (const json& entry : saved) {
      const AvailableRootItem savedItem(entry);
      // The list is the overlap of both sources: saved entries give the order, the matching root
      // item gives the row its content, and the first match ends the search. With A, B, C saved
      // and the roots C, A, the rows are A, C.
      for (const json& root : roots) {
        if (savedItem.isEqual(AvailableRootItem(root))) {
          items.emplace_back(root);
          break;
        }
      }
    }
  });

  // Taken before the model is replaced: selectedItem() looks the selected row up in
  // customPlugins_, so afterwards the same row could name another connection.
  const auto previous = selectedItem();
  customPlugins_ = std::move(items);
  {
    // Without the block, clearing the selection would run updateSelectedItem() in the middle of
    // the rebuild and drop the pane, losing edits to an item that is selected again below.
    QSignalBlocker block(connectionsTable_);
    connectionsTable_->clearSelection();
    connectionsTable_->setRowCount(static_cast<int>(customPlugins_.size()));
    for (std::size_t i = 0; i < customPlugins_.size(); ++i) {
      const AvailableRootItem& item = customPlugins_[i];
      auto* cell = new ConnectionCell();
      cell->textField()->setText(QString::fromStdString(item.description()));
      cell->imageView()->setPixmap(item.icon());
      const std::string className = item.connectionClassName();
      const ConnectionClass* cls = className.empty() ? nullptr : connectionClassNamed(className);
      cell->subtitle()->setText(QString::fromStdString(cls ? cls->localizedDescription() : className));
      cell->setDisabled(item.disabled());
      connectionsTable_->setCellWidget(static_cast<int>(i), 0, cell);
    }
  }

  const int row = previous ? rowOfItem(*previous) : -1;
  if (row >= 0) {
    selectRow(row);
    // The selection may land on the same index, which the table does not
    // report; the box must still follow.
    updateSelectedItem();
  } else {
    clearSelection();
    updateSelectedItem();
  }
}

void ConnectionsWindow::tableViewSelectionDidChange() { updateSelectedItem(); }

bool ConnectionsWindow::selectionShouldChangeInTableView() {
  if (!confirmCurrentSettings()) return false;
  // The move is allowed, so the shown pane is given up: with currentItem_ unset, the selection
  // change that follows builds a new pane even for an equal item.
  currentItem_.reset();
  return true;
}

void ConnectionsWindow::menuNeedsUpdate(QMenu* menu, int clickedRow) {
  if (!menu) return;
  menu->clear();
  if (clickedRow < 0 || static_cast<std::size_t>(clickedRow) >= customPlugins_.size()) return;
  if (connectionMenuBuilder) connectionMenuBuilder(menu, customPlugins_[static_cast<std::size_t>(clickedRow)].itemDictionary());
}

// ---- the settings guard ----------------------------------------------------

bool ConnectionsWindow::confirmCurrentSettings() {
  // One sheet at a time: while it is up, further requests are refused without a second question.
  // Without a pane, or with a plain one, there are no settings to judge and the answer is yes.
  if (badSettingsSheet_ && badSettingsSheet_->isVisible()) return false;
  if (!currentItemViewController_ || currentItemViewController_->isPlainPane()) return true;
  const SettingsValidation validation = currentItemViewController_->validateSettings();
  if (validation.valid) return true;

  auto selected = selectedItem();
  auto* sheet = new QMessageBox(this);
  sheet->setObjectName(QStringLiteral("badSettingsSheet"));
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setTextFormat(Qt::PlainText);
  sheet->setIcon(QMessageBox::Warning);
  sheet->setText(QString::fromStdString(
      formatText(localizedText("bad-settings-title"), selected ? selected->description() : "")));
  if (validation.message) setPlainInformativeText(sheet, *validation.message);
  QPushButton* edit = sheet->addButton(menuTitle(localizedText("bad-settings-edit")), QMessageBox::AcceptRole);
  QPushButton* revert = sheet->addButton(menuTitle(localizedText("bad-settings-revert")), QMessageBox::RejectRole);
  QPushButton* remove = sheet->addButton(menuTitle(localizedText("bad-settings-delete")), QMessageBox::DestructiveRole);
  edit->setObjectName(QStringLiteral("bad-settings-edit"));
  revert->setObjectName(QStringLiteral("bad-settings-revert"));
  remove->setObjectName(QStringLiteral("bad-settings-delete"));
  sheet->setDefaultButton(edit);
  sheet->setEscapeButton(revert);
  sheet->setWindowModality(Qt::WindowModal);
  QPointer<ConnectionsWindow> self(this);
  connect(sheet, &QMessageBox::finished, this, [self, sheet, edit, revert, remove](int) {
    QAbstractButton* clicked = sheet->clickedButton();
    int response = 0;
    if (clicked == edit) response = sheetEdit;
    if (clicked == revert) response = sheetRevert;
    if (clicked == remove) response = sheetDelete;
    if (self) self->badSettingsSheetDidEnd(response);
  });
  badSettingsSheet_ = sheet;
  sheetItem_ = selected;
  // open() returns at once, so false goes back to the caller before the user has answered. The
  // click or close that led here is thereby cancelled, and the answer arrives in
  // badSettingsSheetDidEnd().
  sheet->open();
  return false;
}

void ConnectionsWindow::badSettingsSheetDidEnd(int response) {
  badSettingsSheet_ = nullptr;
  // The sheet names one connection; when the selection moved meanwhile
  // (from the status menu), its answer no longer applies.
  const auto asked = std::exchange(sheetItem_, std::nullopt);
  auto selected = selectedItem();
  if (response == sheetDelete && !(asked && selected && asked->isEqual(*selected))) return;
  // Edit needs no case of its own: the pane was left as it is, so the user goes on typing. Revert
  // unsets currentItem_, which makes the update build the pane anew from the listed item's options
  // and discards what was typed.
  switch (response) {
    case sheetRevert:
      currentItem_.reset();
      updateSelectedItem();
      break;
    case sheetDelete:
      removeSelectedItem();
      break;
    default:
      break;
  }
}

void ConnectionsWindow::settingsPaneDidComplete(const std::optional<json>& settings, const AvailableRootItem& item) {
  if (!confirmCurrentSettings()) return;
  reloadItems();
  if (!settings) return;
  // Saving may have changed the options, and with them the item's identity, so the row is looked
  // up by the new ones. Clearing the selection first makes the window build a new pane; the pane
  // that called here is dropped on the way, which the delayed deletion in dropCurrentPane() allows
  // for.
  const AvailableRootItem target(json{{mountClassNameKey, item.connectionClassName()}, {mountOptionsKey, *settings}});
  clearSelection();
  const int row = rowOfItem(target);
  if (row >= 0) selectRow(row);
}

bool ConnectionsWindow::windowShouldClose() {
  // Ends the editing of a field, so the pane is judged on what was typed.
  if (QWidget* focus = focusWidget()) focus->clearFocus();
  return confirmCurrentSettings();
}

void ConnectionsWindow::closeWithoutConfirming() {
  // Set before anything is closed, since close() leads straight to closeEvent(), which would
  // otherwise judge the pane and could refuse.
  closingWithoutConfirming_ = true;
  if (badSettingsSheet_) badSettingsSheet_->close();
  close();
}

void ConnectionsWindow::closeEvent(QCloseEvent* event) {
  if (!closingWithoutConfirming_ && !windowShouldClose()) {
    event->ignore();
    return;
  }
  saveFrame();
  event->accept();
}

// ---- adding and removing ---------------------------------------------------

void ConnectionsWindow::addRemoveAction(int selectedSegment) {
  if (selectedSegment == 0) openAddBucketMenu();
  if (selectedSegment == 1) removeSelectedItem();
}

QAction* ConnectionsWindow::addBucketItem(const std::string& bucket, bool enabled) {
  QAction* item = addBucketMenu_->addAction(menuTitle(korimoConnectionClass().bucketDisplayName(bucket)));
  // The menu shows a display name that may differ from the bucket's own, so the raw name travels
  // with the action for addBacketAction() and mergeAvailableBuckets() to read.
  item->setProperty(bucketNameProperty, QString::fromStdString(bucket));
  item->setEnabled(enabled);
  if (enabled) {
    QPointer<QAction> guard(item);
    connect(item, &QAction::triggered, this, [this, guard] {
      if (guard) addBacketAction(guard);
    });
  }
  return item;
}

void ConnectionsWindow::openAddBucketMenu() {
  addBucketMenu_->clear();
  // The names kept in memory, when their lock is free at once; the refresh
  // below completes the menu either way.
  std::vector<std::string> buckets;
  (void)withAvailableBucketsLockWithin(guiLockWait, [&] { buckets = availableBuckets(); });
  QPointer<ConnectionsWindow> self(this);
  // Raised before the job is queued, so a refresh that has not started yet counts as running too.
  // It is lowered when the worker is done, which can be before the merge on the GUI thread has
  // run.
  ++runningRefreshes;
  globalQueue()->async([self] {
    refreshAvailableBuckets(self);
    --runningRefreshes;
  });
  const json saved = savedBucketSettingsCopy();
  // Buckets already in use stay visible but disabled. If the lock was not free in time there are
  // no names here, so the placeholder below appears until the refresh brings some.
  for (const std::string& bucket : buckets) addBucketItem(bucket, !bucketInUse(saved, bucket));
  if (addBucketMenu_->isEmpty()) {
    QAction* none = addBucketMenu_->addAction(menuTitle(localizedText("menu_nobackets")));
    none->setEnabled(false);
    none->setProperty(placeholderTag, 1);
  }
  addBucketMenu_->popup(addRemoveControl_->mapToGlobal(QPoint(0, addRemoveControl_->height() + 7)));
}

int ConnectionsWindow::refreshesRunning() { return runningRefreshes.load(); }

// Runs on a worker and must not touch the window itself. A failed fetch changes nothing. A
// successful one replaces the stored names and those in memory before the open menu is merged, so
// a menu opened later starts from the new names.
void ConnectionsWindow::refreshAvailableBuckets(QPointer<ConnectionsWindow> window) {
  auto fetched = korimoConnectionClass().fetchAvailableBuckets();
  if (!fetched.ok()) return;
  const std::vector<std::string> buckets = fetched.value();
  standardUserDefaults().setObject(json(buckets), availableBucketsDefaultsKey);
  (void)standardUserDefaults().synchronize();
  synchronizedOn(availableBucketsLock(), [&] { availableBuckets() = buckets; });
  // The pointer is only looked at on the GUI thread, where the window lives.
  mainQueue()->async([window, buckets] {
    if (window) window->mergeAvailableBuckets(buckets);
  });
}

void ConnectionsWindow::mergeAvailableBuckets(const std::vector<std::string>& buckets) {
  for (const std::string& bucket : buckets) {
    bool present = false;
    for (QAction* item : addBucketMenu_->actions()) {
      if (item->property(placeholderTag).toInt() == 1) item->setVisible(false);
      // A missing property reads as an empty string, so isValid() tells the placeholder apart from
      // a real entry.
      if (item->property(bucketNameProperty).toString().toStdString() == bucket &&
          item->property(bucketNameProperty).isValid()) {
        present = true;
        break;
      }
    }
    // New names are added enabled without a look at the saved connections; picking one already in
    // use is handled by addBacketAction(), which selects its row. Entries missing from the fetched
    // list are left in the menu.
    if (!present) addBucketItem(bucket, true);
  }
}

void ConnectionsWindow::addBacketAction(QAction* sender) {
  if (!sender) return;
  const QVariant name = sender->property(bucketNameProperty);
  if (!name.isValid() || name.typeId() != QMetaType::QString) return;
  const std::string bucket = name.toString().toStdString();
  if (bucket.empty()) return;
  // Bucket "photos" gives the path "/photos", whose last component is the name again: the form
  // bucketInUse() recognises.
  const json settings = {{remotePathKey, appendingPathComponent("/", bucket)}};
  const std::string className = korimoConnectionClass().className();

  // A bucket already in use gets no second saved connection: its row is
  // selected instead.
  if (!bucketInUse(savedBucketSettingsCopy(), bucket)) {
    ConnectionSettings::setConnectionLabel(korimoConnectionClass().bucketDisplayName(bucket), settings, className);
    synchronizedOn(bucketSettingsLock(), [&] {
      // Checked again, now under the lock that also covers the append and the save: another thread
      // may have added the bucket since the copy was taken.
      if (bucketInUse(savedBucketSettings(), bucket)) return;
      savedBucketSettings().push_back(settings);
      saveBucketSettings();
    });
  }
  reloadItems();
  const AvailableRootItem target(json{{mountClassNameKey, className}, {mountOptionsKey, settings}});
  clearSelection();
  const int row = rowOfItem(target);
  if (row >= 0) selectRow(row);
}

void ConnectionsWindow::removeSelectedItem() {
  auto selected = selectedItem();
  if (!selected) return;
  const ConnectionClass* cls = connectionClassNamed(selected->connectionClassName());
  auto options = selected->options();
  if (!cls || !options) return;
  if (currentItemViewController_ && currentItemViewController_->isNewConnection()) return;
  if (FSPluginPreferencesController::isWorking(*options)) return;

  auto matches = [&](const std::vector<ConnectionPtr>& connections, bool onlyWithQuietFiles = false) {
    for (const ConnectionPtr& connection : connections) {
      if (!connection || !cls->matches(*connection, *options)) continue;
      if (!onlyWithQuietFiles || filesInQuietPeriod(*connection) > 0) return true;
    }
    return false;
  };
  const char* title = "bad-settings-delete";
  const char* detail = "deleteConnection";
  // A file written moments ago waits in its quiet period before its upload
  // is queued: unfinished all the same.
  if (matches(cls->knownConnections()) || matches(cls->mountedConnections(), true)) {
    // The uploading text takes precedence: a mounted connection with waiting files would also pass
    // the plain mounted test below, which changes just the detail.
    title = "someUploadingTitle";
    detail = "someUploadingDetail2";
  } else if (matches(cls->mountedConnections())) {
    detail = "someMountedDetail2";
  }
  // The question runs a nested event loop, in which the window may close
  // (a logout from the tray) or another row may be chosen.
  QPointer<ConnectionsWindow> self(this);
  RDLAnswer answer = RDLAnswer::none;
  {
    // The question belongs to this window and opens above it.
    AlertParentScope parent(this);
    answer = alertOnMainThread(RDLAnswer::yes | RDLAnswer::no, localizedText(title), localizedText(detail));
  }
  // Anything but a clear yes keeps the connection; MessageBoxPresenter answers no when the box is
  // closed without a button.
  if (contains(answer, RDLAnswer::no) || !contains(answer, RDLAnswer::yes)) return;
  if (!self) {
    // The yes still holds though the window is gone; this path uses locals only, as the members no
    // longer exist.
    cls->removeConnection(*options);
    return;
  }

  // Quick: a mounted volume is detached on a worker. It posts
  // "AttachedPluginsDidChange", which rebuilds the list from what is saved.
  cls->removeConnection(*options);

  // Looked up again, since the list may have been rebuilt during the question or the removal; -1
  // means the row has already gone.
  const int row = rowOfItem(*selected);
  if (row < 0) return;
  {
    // The list and its model stay in step, so a row never names another
    // connection until the rebuild.
    QSignalBlocker block(connectionsTable_);
    customPlugins_.erase(customPlugins_.begin() + row);
    connectionsTable_->removeRow(row);
    connectionsTable_->clearSelection();
  }
  currentItem_.reset();
  // The block kept the table from reporting the cleared selection, so the box, the segments and
  // the row styles are brought up to date by hand.
  updateSelectedItem();
}

}  // namespace korimo

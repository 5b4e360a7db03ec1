/*
 * Builds the tray menu once as a fixed skeleton and then edits it in place, so the QMenu behind
 * menu() stays the same object. updateMenu adds, refreshes and drops connection items, and
 * buildConnectionMenu fills the submenu of a new one. The entry's JSON text kept on those actions
 * is what a command works from: entryOf parses it back at click time. Titles, check marks and
 * visibility are brought up to date when a menu is about to open. uploadIcon_, failedUploads_ and
 * outage_ are shared by the connection, upload and outage updates, and trayState reduces them to
 * the state passed to onIconChange.
 */
#include "app/StatusMenuModel.h"

#include <QPainter>
#include <QPixmap>

#include "engine/ConnectionSettings.h"
#include "windows/MenuText.h"
#include "encryption/EncryptionMenuState.h"
#include "windows/AvailableRootItem.h"
#include "engine/ConnectionClass.h"
#include "engine/baseConnection.h"
#include "foundation/Constants.h"
#include "foundation/Localizer.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/UserDefaults.h"

namespace korimo {

namespace {

using json = nlohmann::json;

// Lookup keys for taggedItem, kept in the "tag" property. They must differ from one another and
// from 0, because an action without the property reads as 0.
constexpr int encryptMenuTag = 11111;
constexpr int lockMenuTag = 22222;
constexpr int appleDoubleMenuTag = 44444;

// The connection class's icon at menu size; a mounted connection's carries
// the mounted indicator (a dot, white while the item is highlighted) in its
// corner, drawn over the class icon.
QIcon connectionIcon(const json& entry, bool mounted, bool highlighted) {
  QPixmap pixmap = AvailableRootItem(entry).icon();
  // A null pixmap cannot be painted on, so an entry without an icon gets a transparent one and can
  // still show the dot.
  if (pixmap.isNull()) {
    pixmap = QPixmap(32, 32);
    pixmap.fill(Qt::transparent);
  }
  pixmap = pixmap.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  if (mounted) {
    // The painter lives only inside this block, so painting has ended before the pixmap is copied
    // into the QIcon.
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(255, 255, 255), 2));
    painter.setBrush(highlighted ? QColor(255, 255, 255) : QColor(52, 199, 89));
    // The circle spans 17 to 31 on both axes and half of the 2-wide outline lies outside it, so it
    // reaches 32, the edge of a 32 by 32 pixmap.
    painter.drawEllipse(QRectF(17, 17, 14, 14));
  }
  return QIcon(pixmap);
}

void showMounted(QAction* item, const json& entry, bool mounted, bool highlighted = false) {
  item->setIcon(connectionIcon(entry, mounted, highlighted));
  // Shown also where the desktop's theme leaves menu icons out: the icon is
  // the only mounted indicator.
  item->setIconVisibleInMenu(true);
  item->setProperty("mounted", mounted);
}

// The entry's class and options, when it names a connection class.
const ConnectionClass* entryClass(const json& entry, json* options = nullptr) {
  if (!entry.is_object()) return nullptr;
  auto cls = entry.find(mountClassNameKey);
  auto opts = entry.find(mountOptionsKey);
  // The options only have to be present, whatever their type, but the class name must be a string,
  // or the get below would throw.
  if (cls == entry.end() || !cls->is_string() || opts == entry.end()) return nullptr;
  // Filled before the class lookup, so `options` may be set even when the result is null.
  if (options) *options = *opts;
  return connectionClassNamed(cls->get<std::string>());
}

// A missing or non-text label gives an empty string, not an exception; updateMenu checks only that
// the label is present.
std::string entryLabel(const json& entry) {
  auto label = entry.find(mountLabelKey);
  return label != entry.end() && label->is_string() ? label->get<std::string>() : std::string();
}

// Stores the entry as serialized text, which entryOf parses back. Commands read this copy, so it
// has to be set again when the entry changes.
void setEntry(QAction* action, const json& entry) { action->setData(QString::fromStdString(entry.dump())); }

// Titles, commands and visibility of the two encryption items of an entry.
void showEncryptionItems(QAction* encrypt, QAction* lock, const json& entry) {
  const EncryptionMenuState state = encryptionMenuState(entry);
  encrypt->setText(localizedMenuTitle(state.rootEncrypted ? "menu_decrypt" : "menu_encrypt"));
  // The click handler from buildConnectionMenu reads this property when it runs, so changing it
  // here redirects the item without reconnecting anything.
  encrypt->setProperty("command", state.rootEncrypted ? "decrypt" : "encrypt");
  encrypt->setVisible(state.showEncryptItem);
  lock->setText(localizedMenuTitle(state.rootLocked ? "menu_unlock" : "menu_lock"));
  lock->setProperty("command", state.rootLocked ? "unlock" : "lock");
  lock->setVisible(state.showLockItem);
}

// Looks only at actions placed directly in `menu`, not in its submenus, and gives null when none
// has the tag.
QAction* taggedItem(QMenu* menu, int tag) {
  for (QAction* a : menu->actions()) {
    if (a->property("tag").toInt() == tag) return a;
  }
  return nullptr;
}

// The connection's own setting wins over the general preference, also when it is false: own
// setting false and preference on leaves the item unchecked. The preference counts only if the
// entry has no setting of its own, no text class name or no options.
bool appleDoubleChecked(const json& entry) {
  json options;
  // operator[] on a const json requires the key to exist, so contains has to be tested first.
  if (entry.is_object() && entry.contains(mountClassNameKey) && entry[mountClassNameKey].is_string() &&
      entry.contains(mountOptionsKey)) {
    if (auto own = ConnectionSettings::connectionAppleDouble(entry[mountOptionsKey],
                                                             entry[mountClassNameKey].get<std::string>())) {
      return *own;
    }
  }
  return standardUserDefaults().boolForKey(rawValue(MountPreferencesKeys::AppleDouble));
}

}  // namespace

// The class is looked up first, so isMountedConnection is asked only about entries whose class was
// found.
bool entryIsMounted(const json& entry) {
  if (!entryClass(entry)) return false;
  return isMountedConnection(entry);
}

// Parsing runs without exceptions: a null action, empty data or broken text all come back as JSON
// null. entryClass finds no class in that, so such an item counts as not mounted.
json StatusMenuModel::entryOf(const QAction* action) {
  if (!action) return nullptr;
  json entry = json::parse(action->data().toString().toStdString(), nullptr, false);
  return entry.is_discarded() ? json(nullptr) : entry;
}

// The order of the calls is the order of the menu. `handler` is kept by reference and is already
// asked in here, through validateSkeleton, so it must be fully constructed beforehand and outlive
// the model.
StatusMenuModel::StatusMenuModel(StatusMenuHandler& handler, bool fuseUsable)
    : handler_(handler), menu_(std::make_unique<QMenu>()) {
  QMenu* m = menu_.get();
  addItem(m, "sysMenuAbout", [this] { handler_.showAboutController(); });
  m->addSeparator();
  addItem(m, "login_btn", [this] { handler_.loginAction(); });
  // Must stay at index 3, after About, a separator and login: updateMenu inserts connections from
  // that index on and recognizes an empty list by finding a separator there.
  m->addSeparator()->setObjectName("connectionsSeparator");
  // The connections window stays in reach with no connection listed.
  addItem(m, "sysMenuEdit", [this] { handler_.editMenuAction(nullptr); });
  QAction* outage = addItem(m, "sysMenuServiceUnreachable", nullptr);
  outage->setEnabled(false);
  outage->setVisible(false);
  addItem(m, "sysMenuUploads", nullptr)->setVisible(false);
  addItem(m, "sysMenuRetryUploads", [this] { handler_.retryUploadsAction(); })->setVisible(false);
  addItem(m, "sysMenuCancelUploads", [this] { handler_.cancelUploadsAction(); })->setVisible(false);
  // Shared by the outage line and the upload items, and visible while either of them is shown.
  QAction* uploadsSeparator = m->addSeparator();
  uploadsSeparator->setObjectName("uploadsSeparator");
  uploadsSeparator->setVisible(false);
  m->addSeparator();

  auto* preferences = new QMenu(localizedMenuTitle("sysMenuPref"), m);
  preferences->menuAction()->setObjectName("sysMenuPref");
  m->addMenu(preferences);
  addCheckItem(preferences, "sysMenuAutoLaunch", rawValue(MountPreferencesKeys::AutoLaunch),
               [this] { handler_.changeAutoStart(); });
  addCheckItem(preferences, "sysMenuAutoMount", rawValue(MountPreferencesKeys::AutoMount),
               [this] { handler_.changeAutoMount(); });
  preferences->addSeparator();
  if (fuseUsable) {
    const std::string network = rawValue(MountPreferencesKeys::MountAsNetwork);
    const std::string others = rawValue(MountPreferencesKeys::AllowOthers);
    // changeAppleDouble serves the two mount preferences as well; the key passed along tells the
    // handler which one changed.
    addCheckItem(preferences, "menu-mount-as-network", network, [this, network] { handler_.changeAppleDouble(network); });
    addCheckItem(preferences, "menu-mount-allow-other", others, [this, others] { handler_.changeAppleDouble(others); });
  }
  const std::string appleDouble = rawValue(MountPreferencesKeys::AppleDouble);
  addCheckItem(preferences, "store-apple-double", appleDouble,
               [this, appleDouble] { handler_.changeAppleDouble(appleDouble); });
  preferences->addSeparator();

  addItem(m, "sysMenuUpdate", [this] { handler_.updateAction(); });
  m->addSeparator();
  auto* help = new QMenu(localizedMenuTitle("sysMenuHelpSupport"), m);
  help->menuAction()->setObjectName("sysMenuHelpSupport");
  m->addMenu(help);
  addItem(help, "sysMenuHelp", [this] { handler_.helpAction(); });
  addItem(help, "sysMenuHomePage", [this] { handler_.homePageAction(); });
  m->addSeparator();
  addItem(m, "menu_logout", [this] { handler_.logoutAction(); });
  m->addSeparator();
  QAction* quit = addItem(m, "sysMenuQuit", [this] { handler_.quitAction(); });
  quit->setShortcut(QKeySequence::Quit);

  // Login state, preferences and mounts can change while the menu is closed, so they are read
  // again each time it opens.
  connect(m, &QMenu::aboutToShow, this, [this] {
    validateSkeleton();
    refreshMountIndicators(nullptr);
  });
  connect(m, &QMenu::hovered, this, [this](QAction* a) { refreshMountIndicators(a); });
  connect(preferences, &QMenu::aboutToShow, this, [this] { validateSkeleton(); });
  validateSkeleton();
}

StatusMenuModel::~StatusMenuModel() = default;

// The title key doubles as objectName, by which action() finds the item later. An empty command
// connects nothing, as for the outage and upload lines. `this` as context object ends the
// connection when the model is destroyed.
QAction* StatusMenuModel::addItem(QMenu* menu, const char* key, std::function<void()> command) {
  QAction* item = menu->addAction(localizedMenuTitle(key));
  item->setObjectName(key);
  if (command) connect(item, &QAction::triggered, this, [command = std::move(command)] { command(); });
  return item;
}

QAction* StatusMenuModel::addCheckItem(QMenu* menu, const char* key, const std::string& preference,
                                       std::function<void()> command) {
  QAction* item = menu->addAction(localizedMenuTitle(key));
  item->setObjectName(key);
  item->setCheckable(true);
  // validateSkeleton recognizes check items by this property and reads the stored value under the
  // key it holds.
  item->setProperty("preference", QString::fromStdString(preference));
  connect(item, &QAction::triggered, this, [preference, command = std::move(command)](bool checked) {
    // Saved before the command runs, so the handler already sees the new value. setChecked does
    // not emit triggered, so the refresh in validateSkeleton writes nothing back.
    standardUserDefaults().setBool(checked, preference);
    command();
  });
  return item;
}

// Searches the whole tree and gives null when nothing matches. setUploadCounts and
// setServiceOutage use the result at once, so the names they ask for must stay in the constructor.
QAction* StatusMenuModel::action(const QString& objectName) const {
  return menu_->findChild<QAction*>(objectName);
}

// Returns a separate list, so updateMenu can take actions out of the menu while looping over the
// result.
QList<QAction*> StatusMenuModel::connectionItems() const {
  QList<QAction*> items;
  for (QAction* a : menu_->actions()) {
    if (a->objectName() == "connection") items.push_back(a);
  }
  return items;
}

void StatusMenuModel::setIcon(bool uploadIcon) {
  uploadIcon_ = uploadIcon;
  if (onIconChange) onIconChange(trayState());
}

void StatusMenuModel::setFailures(bool failedUploads, bool outage) {
  failedUploads_ = failedUploads;
  outage_ = outage;
  if (onIconChange) onIconChange(trayState());
}

TrayState StatusMenuModel::trayState() const {
  if (failedUploads_ || outage_) return TrayState::failed;
  return uploadIcon_ ? TrayState::uploading : TrayState::idle;
}

// Works in two passes: usable entries first refresh their item or get a new one, then items that
// match no entry are removed.
void StatusMenuModel::updateMenu(const json& entries, std::size_t knownConnections) {
  setIcon(knownConnections > 0);
  QList<QAction*> items = menu_->actions();
  // A separator at index 3 means no connection is listed yet. It is shown now because new items go
  // in front of it; the same test at the end hides it again if the list is still empty.
  if (items.size() > 3 && items[3]->isSeparator()) items[3]->setVisible(true);
  std::size_t i = 0;
  for (const auto& entry : entries) {
    // Entries lacking one of the three members are skipped and do not advance `i`.
    if (!entry.is_object() || !entry.contains(mountLabelKey) || !entry.contains(mountOptionsKey) ||
        !entry.contains(mountClassNameKey)) {
      continue;
    }
    if (refreshConnectionItem(entry)) {
      ++i;
      continue;
    }
    auto* sub = new QMenu(menuTitle(entryLabel(entry)), menu_.get());
    QAction* item = sub->menuAction();
    item->setObjectName("connection");
    setEntry(item, entry);
    showMounted(item, entry, entryIsMounted(entry));
    QList<QAction*> now = menu_->actions();
    // `i` counts the usable entries handled so far: the first new item goes to index 3, and with
    // one entry already handled the next goes to index 4.
    int at = 3 + static_cast<int>(i);
    menu_->insertAction(at < now.size() ? now[at] : nullptr, item);
    buildConnectionMenu(sub, entry, true);
    connect(sub, &QMenu::aboutToShow, this, [this, sub] { validateConnectionMenu(sub); });
    ++i;
  }
  for (QAction* item : connectionItems()) {
    json shown = entryOf(item);
    bool offered = false;
    if (const ConnectionClass* cls = entryClass(shown)) {
      for (const auto& entry : entries) {
        // The same test as in refreshConnectionItem, so both passes agree on which item belongs to
        // an entry.
        if (cls->isSameMount(shown, entry)) offered = true;
      }
    } else {
      for (const auto& entry : entries) offered = offered || entry == shown;
    }
    if (!offered) {
      menu_->removeAction(item);
      // removeAction only takes the item out of the menu. The submenu owns that action, and
      // deleteLater destroys both once control is back in the event loop, so a signal still being
      // delivered from the submenu can finish.
      item->menu()->deleteLater();
    }
  }
  items = menu_->actions();
  if (items.size() > 3 && items[3]->isSeparator()) items[3]->setVisible(false);
}

// Compares `entry` with the one stored on each item and stops at the first match, whose stored
// entry, icon and title are then replaced.
bool StatusMenuModel::refreshConnectionItem(const json& entry) {
  for (QAction* item : connectionItems()) {
    json shown = entryOf(item);
    const ConnectionClass* cls = entryClass(shown);
    if (!cls || !cls->isSameMount(shown, entry)) continue;
    showMounted(item, entry, entryIsMounted(entry));
    setEntry(item, entry);
    item->setText(menuTitle(entryLabel(entry)));
    return true;
  }
  return false;
}

void StatusMenuModel::buildConnectionMenu(QMenu* menu, const json& entry, bool withEditItem) {
  // The connected lambda holds its own copies of the item pointer and the command, so it stays
  // valid after this function returns. `add` itself captures by reference and must not outlive the
  // call.
  auto add = [&](const char* name, const char* key, std::function<void(QAction*)> command) {
    QAction* item = menu->addAction(localizedMenuTitle(key));
    item->setObjectName(name);
    setEntry(item, entry);
    connect(item, &QAction::triggered, this, [item, command = std::move(command)] { command(item); });
    return item;
  };
  const bool mounted = entryIsMounted(entry);
  add("mountMenuAction", mounted ? "Unmount" : "Mount",
      [this](QAction* item) { handler_.mountMenuAction(item, entryOf(item)); });
  // The encryption items, shown only for a volume that can be encrypted
  // (never while encryption is switched off, as for every connection class
  // here); the command follows the title.
  auto command = [this](QAction* item) {
    handler_.encryptionMenuAction(item->property("command").toString().toStdString(), entryOf(item));
  };
  QAction* encrypt = add("encryptMenuAction", "menu_encrypt", command);
  encrypt->setProperty("tag", encryptMenuTag);
  QAction* lock = add("lockMenuAction", "menu_lock", command);
  lock->setProperty("tag", lockMenuTag);
  showEncryptionItems(encrypt, lock, entry);
  add("finderMenuAction", "sysMenuShow", [this](QAction* item) { handler_.finderMenuAction(entryOf(item)); })
      ->setEnabled(mounted);
  if (withEditItem) {
    add("editMenuAction", "sysMenuEdit", [this](QAction* item) { handler_.editMenuAction(entryOf(item)); });
  }
  menu->addSeparator();
  QAction* appleDouble = add("appleDoubleMenuAction", "store-apple-double",
                             [this](QAction* item) { handler_.appleDoubleMenuAction(entryOf(item)); });
  appleDouble->setProperty("tag", appleDoubleMenuTag);
  appleDouble->setCheckable(true);
  appleDouble->setChecked(appleDoubleChecked(entry));
}

void StatusMenuModel::validateSkeleton() {
  const bool loggedIn = handler_.isLoggedIn();
  if (QAction* login = action("login_btn")) login->setVisible(!loggedIn);
  if (QAction* logout = action("menu_logout")) logout->setVisible(loggedIn);
  if (QAction* connections = action("sysMenuEdit")) connections->setVisible(loggedIn);
  // Submenus are children of menu_, so this recursive search also reaches the preference items.
  // Actions without the property give an empty string and are left alone.
  for (QAction* item : menu_->findChildren<QAction*>()) {
    QString preference = item->property("preference").toString();
    if (!preference.isEmpty()) item->setChecked(standardUserDefaults().boolForKey(preference.toStdString()));
  }
}

void StatusMenuModel::validateConnectionMenu(QMenu* menu) {
  for (QAction* item : menu->actions()) {
    json entry = entryOf(item);
    json options;
    const ConnectionClass* cls = entryClass(entry, &options);
    // Separators carry no entry and therefore end here too.
    if (!cls) continue;
    const bool mounted = cls->isMounted(options);
    if (item->objectName() == "mountMenuAction") {
      // The skip also covers the encryption items and the AppleDouble mark, which are refreshed in
      // this branch; the finder item still follows the mounted state.
      if (item->property("busy").toBool()) continue;  // a toggle runs: leave it
      item->setText(localizedMenuTitle(mounted ? "Unmount" : "Mount"));
      QAction* encrypt = taggedItem(menu, encryptMenuTag);
      QAction* lock = taggedItem(menu, lockMenuTag);
      if (encrypt && lock) showEncryptionItems(encrypt, lock, entry);
      if (QAction* appleDouble = taggedItem(menu, appleDoubleMenuTag)) {
        appleDouble->setChecked(appleDoubleChecked(entry));
      }
    } else if (item->objectName() == "finderMenuAction") {
      item->setEnabled(mounted);
    }
  }
}

// Only the item equal to `highlighted` gets the white dot. With nullptr or an action of another
// kind none does, which also clears the item highlighted before.
void StatusMenuModel::refreshMountIndicators(QAction* highlighted) {
  for (QAction* item : connectionItems()) {
    const json entry = entryOf(item);
    showMounted(item, entry, entryIsMounted(entry), item == highlighted);
  }
}

void StatusMenuModel::setUploadCounts(const UploadCounts& counts) {
  // Set directly and not through setIcon, so that onIconChange is called once, with both flags up
  // to date. updateMenu writes the same flag from the number of known connections, and the later
  // call wins.
  uploadIcon_ = uploadsPending(counts);
  setFailures(counts.failed > 0, outage_);
  QAction* line = action("sysMenuUploads");
  const bool shown = counts.uploads > 0 || counts.quiet > 0 || counts.waiting > 0 || counts.failed > 0;
  line->setText(menuTitle(uploadsLineText(counts)));
  line->setEnabled(false);
  line->setVisible(shown);
  // The outage line needs the separator too, so it stays while outage_ is set even if all counts
  // are 0.
  action("uploadsSeparator")->setVisible(shown || outage_);
  action("sysMenuRetryUploads")->setVisible(counts.failed > 0);
  action("sysMenuCancelUploads")->setVisible(counts.failed > 0);
}

void StatusMenuModel::setServiceOutage(bool outage, const std::string& server) {
  QAction* line = action("sysMenuServiceUnreachable");
  line->setText(menuTitle(formatText(Localizer::localizedStringForKey("sysMenuServiceUnreachable"), server)));
  line->setVisible(outage);
  // Keeps the separator when the outage ends while the upload line, last switched by
  // setUploadCounts, is still shown.
  action("uploadsSeparator")->setVisible(outage || action("sysMenuUploads")->isVisible());
  setFailures(failedUploads_, outage);
}

std::string uploadsLineText(const UploadCounts& counts) {
  // Each figure as it is, with its own plural; a zero is left out (the
  // sending one too when others are there).
  std::vector<std::string> parts;
  auto add = [&parts](const char* key, std::size_t n) {
    const auto count = static_cast<long long>(n);
    parts.push_back(formatCounts(Localizer::localizedCountFormat(key, count), {count}));
  };
  // Files in their quiet period are counted with those being sent: both are
  // on their way to the service.
  const std::size_t sending = counts.uploads + counts.quiet;
  // Example: uploads 2, quiet 1, waiting 0 and failed 4 give one part for 3 and one for 4. With
  // all counts 0 the sending part is still added, with the figure 0.
  if (sending > 0 || (counts.waiting == 0 && counts.failed == 0)) add("sysMenuUploads", sending);
  if (counts.waiting > 0) add("sysMenuWaitingUploads", counts.waiting);
  if (counts.failed > 0) add("sysMenuFailedUploads", counts.failed);
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += Localizer::localizedStringForKey("sysMenuUploadsSeparator");
    text += part;
  }
  return text;
}

void StatusMenuModel::setMountItemBusy(QAction* item, bool busy) {
  // validateConnectionMenu checks this property, so opening the menu during a toggle leaves the
  // title alone. Each call with true needs a later one with false, after a failed toggle as well,
  // or the item stays disabled.
  item->setProperty("busy", busy);
  item->setEnabled(!busy);
  // The mounted state is asked afresh, so the title fits whether or not the toggle succeeded.
  if (!busy) item->setText(localizedMenuTitle(entryIsMounted(entryOf(item)) ? "Unmount" : "Mount"));
}

}  // namespace korimo

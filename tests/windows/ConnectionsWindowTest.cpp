// The connections window and its pieces, off screen: the list items and
// their equality, the row colours, the list following the saved
// connections, the settings guard with its sheet, the add-bucket menu and
// the removal warnings. No network: the account's state is set in memory.
#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "engine/ConnectionSettings.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "engine/ConnectionClass.h"
#include "engine/ConnectionRegistry.h"
#include "engine/baseConnection.h"
#include "engine/EngineTestSupport.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Clock.h"
#include "foundation/Constants.h"
#include "foundation/Localizer.h"
#include "foundation/UserDefaults.h"
#include "windows/AvailableRootItem.h"
#include "windows/ConnectionCell.h"
#include "windows/ConnectionsWindow.h"
#include "windows/FSPluginPreferencesController.h"
#include "support/RemoteOptions.h"

namespace korimo {
namespace {

using json = nlohmann::json;

using test::bucketRemote;
// A missing label and an empty one are different entries: without `label` the key is left out and
// the item describes itself by its class name, while "" is stored and stays the description.
json entry(const std::string& className, const json& options, std::optional<std::string> label = std::nullopt) {
  json e = {{mountClassNameKey, className}, {mountOptionsKey, options}};
  if (label) e[mountLabelKey] = *label;
  return e;
}

// The account as the backend keeps it after a login: keys, the bucket list
// and the saved bucket connections.
void setAccount(const std::vector<std::string>& buckets, const std::vector<std::string>& saved) {
  korimoConnectionClass();  // registers the class by name
  // The menu's background refresh must not reach a real service: this
  // address refuses at once.
  setServiceDomain("127.0.0.1:9");
  // The two locks are taken one after the other, never nested. Each guards its own data: this one
  // the keys and the bucket list, the next one the saved connections.
  synchronizedOn(availableBucketsLock(), [&] {
    sharedCredentials().AccessKeyId = "AKTEST";
    availableBuckets() = buckets;
  });
  synchronizedOn(bucketSettingsLock(), [&] {
    // The saved list starts over rather than growing, so a test may call this again, as the
    // removal test does for each of its cases, and get just the rows it names.
    savedBucketSettings() = json::array();
    for (const auto& b : saved) savedBucketSettings().push_back(bucketRemote(b));
  });
  // Each saved bucket is labelled with its plain name. The row titles and the name field's text
  // that the tests compare, such as "a", come from here.
  for (const auto& b : saved) ConnectionSettings::setConnectionLabel(b, bucketRemote(b), korimoClassName);
}

// Titles come from the window's items in list order, not from the cell widgets, so comparing the
// vector checks both the content and the order of the rows.
std::vector<std::string> rowTitles(const ConnectionsWindow& window) {
  std::vector<std::string> titles;
  for (const auto& item : window.customPlugins()) titles.push_back(item.description());
  return titles;
}

// Every test starts with a presenter scripted to answer one question with "no". A test that needs
// another answer installs its own presenter before the step that asks. Windows are locals of the
// test bodies, so they are gone by the time TearDown runs.
class ConnectionsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::testApplication();
    presenter_ = std::make_shared<test::ScriptedPresenter>(std::vector<RDLAnswer>{RDLAnswer::no});
    setAlertPresenter(presenter_);
  }
  void TearDown() override {
    // Background refreshes can outlive the window that started them. They are waited for first,
    // while the presenter is still installed and before the connections are taken off the lists.
    EXPECT_TRUE(test::pumpUntil([] { return ConnectionsWindow::refreshesRunning() == 0; }));
    setAlertPresenter(nullptr);
    // The lists of known and mounted connections belong to the class, not to a window. A
    // connection left on them would still count as known or mounted in the next test and change
    // which removal warning it gets.
    for (const auto& c : korimoConnectionClass().knownConnections()) removeFromKnownList(c.get());
    for (const auto& c : korimoConnectionClass().mountedConnections()) removeFromMountedList(c.get());
  }
  // The pane's name field, for the validation that the guard runs.
  static QLineEdit* nameField(ConnectionsWindow& window) {
    // The field is looked up on every call because the pane is rebuilt when the selection moves or
    // the edits are reverted; a pointer kept across that would be to the old pane's field. The
    // result is null when no pane with such a field is open.
    return window.connectionBox()->findChild<QLineEdit*>(QStringLiteral("connectionName"));
  }
  // A real mouse click takes the user's way to a new selection, through the check of the current
  // settings. selectRow() moves the selection from code and is no substitute in the tests of that
  // check.
  static void clickRow(ConnectionsWindow& window, int row) {
    auto* table = window.connectionsTable();
    // visualRect() answers in viewport coordinates, so the click goes to the viewport and not to
    // the table itself.
    const QRect rect = table->visualRect(table->model()->index(row, 0));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, rect.center());
  }

  // Kept here as well as in the global setting, so that a test can read from asked() which
  // questions were put.
  std::shared_ptr<test::ScriptedPresenter> presenter_;
};

TEST_F(ConnectionsWindowTest, ItemMembersAndEquality) {
  // The class has to be registered before the items below are used, since they find it by name.
  // "NoSuchClass" is left unregistered on purpose.
  korimoConnectionClass();
  const AvailableRootItem labelled(entry(korimoClassName, bucketRemote("a"), "Photos"));
  EXPECT_EQ(labelled.description(), "Photos");
  EXPECT_EQ(AvailableRootItem(entry(korimoClassName, bucketRemote("a"), "")).description(), "");
  EXPECT_EQ(AvailableRootItem(entry(korimoClassName, bucketRemote("a"))).description(), korimoClassName);
  EXPECT_FALSE(labelled.icon().isNull()) << "the class icon is installed with the data";
  // The double negative passes only when disabled() is true.
  EXPECT_FALSE(labelled.disabled() == false) << "not mounted: shown dimmed";

  const AvailableRootItem stray(entry("NoSuchClass", bucketRemote("a")));
  EXPECT_TRUE(stray.icon().isNull());
  EXPECT_FALSE(stray.disabled());

  // Each pair is compared in both directions, so equality must be symmetric. Hashes are compared
  // only for equal pairs, as unequal items may collide. The rows "One"/"Two" and the one with
  // "extra" therefore also require that neither the label nor options beyond the remote path enter
  // the hash of a registered class.
  struct Case {
    json a, b;
    bool equal;
    const char* why;
  } cases[] = {
      {entry(korimoClassName, bucketRemote("a"), "One"), entry(korimoClassName, bucketRemote("a"), "Two"), true,
       "labels do not count"},
      {entry(korimoClassName, {{remotePathKey, "/a"}, {"extra", "x"}}), entry(korimoClassName, bucketRemote("a")), true,
       "the service compares the remote path only"},
      {entry(korimoClassName, bucketRemote("a")), entry("baseConnection", bucketRemote("a")), false, "another class"},
      {entry(korimoClassName, bucketRemote("a")), entry(korimoClassName, bucketRemote("b")), false, "another bucket"},
      {entry("NoSuchClass", bucketRemote("a")), entry("NoSuchClass", bucketRemote("a")), true,
       "unknown class: plain equality"},
      {entry("NoSuchClass", bucketRemote("a")), entry("NoSuchClass", bucketRemote("b")), false,
       "unknown class: plain equality"},
      {json{{mountClassNameKey, korimoClassName}}, entry(korimoClassName, bucketRemote("a")), false, "no options"},
      {json{{mountClassNameKey, korimoClassName}, {mountLabelKey, "x"}},
       json{{mountClassNameKey, korimoClassName}, {mountLabelKey, "y"}}, false, "two entries without options"},
  };
  for (const auto& c : cases) {
    const AvailableRootItem a(c.a), b(c.b);
    EXPECT_EQ(a.isEqual(b), c.equal) << c.why;
    EXPECT_EQ(b.isEqual(a), c.equal) << c.why;
    if (c.equal) {
      EXPECT_EQ(a.hash(), b.hash()) << "equal items hash alike: " << c.why;
    }
  }
  // An item is always the same item as itself and as its copy, options or
  // not.
  const AvailableRootItem bare(json{{mountClassNameKey, korimoClassName}, {mountLabelKey, "x"}});
  const AvailableRootItem copy = bare;
  EXPECT_TRUE(bare.isEqual(bare));
  EXPECT_TRUE(bare.isEqual(copy));
}

TEST_F(ConnectionsWindowTest, RowColoursFollowTheBackgroundStyle) {
  ConnectionCell cell;
  const QColor grey = QColor::fromRgbF(0.6f, 0.6f, 0.6f, 1.0f);
  auto textColour = [](QLabel* label) { return label->palette().color(QPalette::WindowText); };

  // The flag and the colours are separate steps: setDisabled() only stores the state, and the next
  // setBackgroundStyle() applies it. A caller that changes the flag has to set the style again to
  // see the effect.
  cell.setDisabled(true);
  EXPECT_DOUBLE_EQ(cell.imageAlpha(), 1.0) << "setting the flag alone recolours nothing";
  cell.setBackgroundStyle(ConnectionCell::BackgroundStyle::light);
  EXPECT_EQ(textColour(cell.subtitle()), grey);
  // The tolerance allows for alpha kept in whole steps: in 8 bits, 0.45 * 255 = 114.75 becomes
  // 115, which reads back as about 0.451.
  EXPECT_NEAR(textColour(cell.textField()).alphaF(), 0.45, 0.01);
  // rgb() reports a full alpha byte whatever the colour's own alpha is, so the mask drops it and
  // leaves red, green and blue to compare with 0.
  EXPECT_EQ(textColour(cell.textField()).rgb() & 0xffffff, 0u) << "black";
  EXPECT_NEAR(cell.imageAlpha(), 0.45, 0.001);

  // The cell is still disabled here. On a selected row the highlighted text colour wins over the
  // dimming, and the icon goes back to full opacity.
  cell.setBackgroundStyle(ConnectionCell::BackgroundStyle::dark);
  const QColor selected = cell.palette().color(QPalette::Active, QPalette::HighlightedText);
  EXPECT_EQ(textColour(cell.textField()), selected);
  EXPECT_EQ(textColour(cell.subtitle()), selected);
  EXPECT_DOUBLE_EQ(cell.imageAlpha(), 1.0);

  // The style before this was dark, so the text must still have the selected colour: raised
  // neither resets nor recolours anything.
  cell.setBackgroundStyle(ConnectionCell::BackgroundStyle::raised);
  EXPECT_EQ(textColour(cell.textField()), selected) << "raised leaves the colours";

  // With the flag cleared, light gives opaque text and icon. The subtitle is the same grey as in
  // the disabled case, so only the title and the icon show the difference.
  cell.setDisabled(false);
  cell.setBackgroundStyle(ConnectionCell::BackgroundStyle::light);
  EXPECT_EQ(textColour(cell.subtitle()), grey);
  EXPECT_DOUBLE_EQ(textColour(cell.textField()).alphaF(), 1.0);
  EXPECT_DOUBLE_EQ(cell.imageAlpha(), 1.0);
}

TEST_F(ConnectionsWindowTest, ListFollowsTheSavedConnectionsAndKeepsTheSelection) {
  // The bucket list is a, b, c but the saved order is b, a, c, so the row order below can only
  // come from the saved connections.
  setAccount({"a", "b", "c"}, {"b", "a", "c"});
  // A saved record of another class has no root item: no row.
  ConnectionSettings::setConnectionLabel("stray", bucketRemote("zzz"), "NoSuchClass");
  // The constructor fills the list, so the account has to be set up before the window is made.
  ConnectionsWindow window;
  EXPECT_EQ(rowTitles(window), (std::vector<std::string>{"b", "a", "c"})) << "the saved order";
  EXPECT_FALSE(window.selectedItem());
  // The window is never shown in this test, so isVisible() would be false for all its children.
  // isVisibleTo() tells whether the view would show if the window did.
  EXPECT_TRUE(window.buttonsView()->isVisibleTo(&window));
  EXPECT_TRUE(window.isSegmentEnabled(0)) << "adding needs no selection";
  EXPECT_FALSE(window.isSegmentEnabled(1)) << "removing needs one";

  // Row 1 is chosen so that erasing row 0 moves the selected item. A selection kept by row number
  // would then land on "c" instead of "a".
  window.selectRow(1);
  ASSERT_TRUE(window.selectedItem());
  EXPECT_EQ(window.selectedItem()->description(), "a");
  ASSERT_NE(window.currentItemViewController(), nullptr);
  EXPECT_FALSE(window.buttonsView()->isVisibleTo(&window));
  EXPECT_TRUE(window.isSegmentEnabled(0));
  EXPECT_TRUE(window.isSegmentEnabled(1));
  auto* row1 = qobject_cast<ConnectionCell*>(window.connectionsTable()->cellWidget(1, 0));
  ASSERT_NE(row1, nullptr);
  EXPECT_EQ(row1->backgroundStyle(), ConnectionCell::BackgroundStyle::dark);
  EXPECT_TRUE(row1->disabled()) << "not mounted";
  EXPECT_EQ(row1->subtitle()->text().toStdString(), Localizer::localizedStringForKey("korimo_description"));

  // "b" goes from the saved list: "a" moves up a row and stays selected,
  // with the same pane.
  FSPluginPreferencesController* pane = window.currentItemViewController();
  synchronizedOn(bucketSettingsLock(), [] { savedBucketSettings().erase(savedBucketSettings().begin()); });
  // The window reloads while post() runs: the rows are checked right after it, without turning the
  // event loop.
  NotificationCenter::defaultCenter().post(attachedPluginsDidChangeNotification);
  EXPECT_EQ(rowTitles(window), (std::vector<std::string>{"a", "c"}));
  ASSERT_TRUE(window.selectedItem());
  EXPECT_EQ(window.selectedItem()->description(), "a");
  EXPECT_EQ(window.currentItemViewController(), pane) << "an equal item keeps its pane and its edits";

  // "a" goes too: no selection, the buttons view.
  synchronizedOn(bucketSettingsLock(), [] { savedBucketSettings().erase(savedBucketSettings().begin()); });
  // Nothing is posted this time, so the direct reload is what brings the list up to date. The
  // first saved entry was "a" by now, as "b" had gone before.
  window.reloadItems();
  EXPECT_EQ(rowTitles(window), (std::vector<std::string>{"c"}));
  EXPECT_FALSE(window.selectedItem());
  EXPECT_EQ(window.currentItemViewController(), nullptr);
  EXPECT_TRUE(window.buttonsView()->isVisibleTo(&window));
  EXPECT_FALSE(window.isSegmentEnabled(1));
}

// The window as it first opens, the list taking the focus: no row may look
// chosen while the pane asks the user to choose one. Also after the chosen
// row is removed.
TEST_F(ConnectionsWindowTest, NoRowLooksChosenWhileNothingIsSelected) {
  setAccount({"a", "b"}, {"a", "b"});
  ConnectionsWindow window;
  window.show();
  window.activateWindow();
  // An item view that gets the focus without a current item makes its first one current, and that
  // row can then be drawn as if chosen. Giving the focus explicitly brings this situation about.
  window.connectionsTable()->setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
  auto* table = window.connectionsTable();
  ASSERT_TRUE(table->hasFocus());

  // A row's right end (no cell text there) in the list as drawn, against
  // the list's own background below the rows.
  auto rowTint = [&](int row) {
    // grab() draws the viewport anew together with the cell widgets, so the pixel shows what a
    // user would see, not what the selection model says.
    const QImage shot = table->viewport()->grab().toImage();
    const QRect rect = table->visualRect(table->model()->index(row, 0));
    return shot.pixelColor(rect.right() - 4, rect.center().y());
  };
  // The sample lies 4 pixels above the lower edge, so the list has to be taller than its rows;
  // otherwise it would hit a row and compare the rows with themselves.
  auto emptyBackground = [&] {
    const QImage shot = table->viewport()->grab().toImage();
    return shot.pixelColor(shot.width() / 2, shot.height() - 4);
  };
  // Selection, pane, current index and pixels are checked apart because they can disagree: a row
  // that is current but not selected leaves selectedItem() empty and may still be drawn tinted.
  const auto nothingLooksChosen = [&](const char* when) {
    EXPECT_FALSE(window.selectedItem()) << when;
    EXPECT_TRUE(window.buttonsView()->isVisibleTo(&window)) << when << ": the pane asks for a choice";
    EXPECT_FALSE(table->currentIndex().isValid()) << when;
    for (int row = 0; row < table->rowCount(); ++row) {
      EXPECT_EQ(rowTint(row), emptyBackground()) << when << ": row " << row << " is drawn untinted";
    }
  };
  nothingLooksChosen("first opening");

  // The keyboard still reaches the first row; a selected row is tinted.
  QTest::keyClick(table, Qt::Key_Down);
  ASSERT_TRUE(window.selectedItem());
  EXPECT_EQ(window.selectedItem()->description(), "a");
  EXPECT_NE(rowTint(0), emptyBackground());

  // The selected connection removed (the question answered yes): the list
  // keeps the focus and nothing looks chosen again.
  presenter_ = std::make_shared<test::ScriptedPresenter>(std::vector<RDLAnswer>{RDLAnswer::yes});
  setAlertPresenter(presenter_);
  // Segment 1 is the removal. It puts its question during this call, so the presenter that answers
  // yes has to be in place before.
  window.addRemoveAction(1);
  QApplication::processEvents();
  ASSERT_EQ(table->rowCount(), 1);
  table->setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
  nothingLooksChosen("after a removal");
}

TEST_F(ConnectionsWindowTest, BadSettingsHoldTheSelectionUntilTheSheetIsAnswered) {
  setAccount({"a", "b"}, {"a", "b"});
  ConnectionsWindow window;
  window.show();
  window.selectRow(0);
  ASSERT_NE(nameField(window), nullptr);
  nameField(window)->setText("bad/name");

  clickRow(window, 1);
  EXPECT_EQ(window.selectedItem()->description(), "a") << "the selection stays";
  // The click returns with the sheet still up, so the sheet does not block its caller; the answer
  // arrives later through the event loop.
  QMessageBox* sheet = window.badSettingsSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->informativeText().toStdString(), Localizer::localizedStringForKey("add-bad-connection-name"));

  // Trying again while the sheet is up: no second sheet, no move.
  clickRow(window, 1);
  EXPECT_EQ(window.badSettingsSheet(), sheet);
  EXPECT_EQ(window.selectedItem()->description(), "a");
  // close() returns false when the window refuses the close event, so closing is held back by the
  // same bad settings as a change of row.
  EXPECT_FALSE(window.close()) << "the window does not close past bad settings";

  // Escape reverts: the pane of the same item is built anew from what is
  // saved.
  QTest::keyClick(sheet, Qt::Key_Escape);
  // The sheet goes away from the event loop, not within the key press. From here on `sheet` may
  // point to a deleted box and is not used again.
  ASSERT_TRUE(test::pumpUntil([&] { return window.badSettingsSheet() == nullptr; }));
  ASSERT_NE(nameField(window), nullptr);
  EXPECT_EQ(nameField(window)->text().toStdString(), "a");
  EXPECT_EQ(window.selectedItem()->description(), "a");

  // With good settings the selection moves, and another row always gets a
  // fresh pane.
  FSPluginPreferencesController* before = window.currentItemViewController();
  clickRow(window, 1);
  EXPECT_EQ(window.selectedItem()->description(), "b");
  EXPECT_NE(window.currentItemViewController(), before);
  EXPECT_EQ(window.badSettingsSheet(), nullptr);
}

TEST_F(ConnectionsWindowTest, EmptyNameSheetOffersDelete) {
  setAccount({"a", "b"}, {"a", "b"});
  presenter_ = std::make_shared<test::ScriptedPresenter>(std::vector<RDLAnswer>{RDLAnswer::yes});
  setAlertPresenter(presenter_);
  ConnectionsWindow window;
  window.show();
  window.selectRow(0);
  nameField(window)->clear();
  // One call does both: it returns false and leaves the sheet open for the answer.
  EXPECT_FALSE(window.confirmCurrentSettings());
  QMessageBox* sheet = window.badSettingsSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->informativeText().toStdString(), Localizer::localizedStringForKey("s3_empty_connection_name"));
  auto* remove = sheet->findChild<QPushButton*>(QStringLiteral("bad-settings-delete"));
  ASSERT_NE(remove, nullptr);
  remove->click();
  ASSERT_TRUE(test::pumpUntil([&] { return rowTitles(window) == std::vector<std::string>{"b"}; }));
  EXPECT_FALSE(window.selectedItem());
  // The sheet itself does not go through the presenter. The one question counted here is the
  // confirmation that follows its delete button, so a delete takes two steps.
  ASSERT_EQ(presenter_->asked().size(), 1u);
  EXPECT_EQ(presenter_->asked()[0].detail, Localizer::localizedStringForKey("deleteConnection"));
}

TEST_F(ConnectionsWindowTest, SheetAnswerAppliesOnlyToTheConnectionItNames) {
  setAccount({"a", "b"}, {"a", "b"});
  ConnectionsWindow window;
  window.show();
  window.selectRow(0);
  nameField(window)->clear();
  EXPECT_FALSE(window.confirmCurrentSettings());
  QMessageBox* sheet = window.badSettingsSheet();
  ASSERT_NE(sheet, nullptr);
  // The selection moves from elsewhere (code, not the user) before the
  // answer comes.
  window.selectRow(1);
  // The sheet is about "a" while "b" is now selected. A delete that acted on the current selection
  // would remove the wrong connection, so the answer has to be dropped.
  sheet->findChild<QPushButton*>(QStringLiteral("bad-settings-delete"))->click();
  ASSERT_TRUE(test::pumpUntil([&] { return window.badSettingsSheet() == nullptr; }));
  EXPECT_EQ(rowTitles(window), (std::vector<std::string>{"a", "b"})) << "nothing deleted";
  // No question was even put: the stale answer is dropped before the confirmation, not merely
  // turned down by the presenter's scripted "no".
  EXPECT_TRUE(presenter_->asked().empty());
}

TEST_F(ConnectionsWindowTest, AddBucketMenuOffersTheAccountsFreeBuckets) {
  setAccount({}, {});
  // setAccount() sets a key in every case, so it is taken away afterwards to get an account that
  // is not logged in.
  synchronizedOn(availableBucketsLock(), [] { sharedCredentials().AccessKeyId.reset(); });
  ConnectionsWindow window;
  window.show();
  window.addRemoveAction(0);
  QList<QAction*> items = window.addBucketMenu()->actions();
  ASSERT_EQ(items.size(), 1);
  EXPECT_FALSE(items[0]->isEnabled());
  EXPECT_EQ(items[0]->property("tag").toInt(), 1);
  EXPECT_EQ(items[0]->text().toStdString(), Localizer::localizedStringForKey("menu_nobackets"));
  window.addBucketMenu()->hide();

  // A refresh that lists buckets hides the placeholder and adds them, all
  // enabled.
  window.mergeAvailableBuckets({"one", "two"});
  items = window.addBucketMenu()->actions();
  // Three actions: the placeholder, "one" and "two". actions() lists hidden ones too, so the
  // placeholder still counts and keeps index 0.
  ASSERT_EQ(items.size(), 3);
  EXPECT_FALSE(items[0]->isVisible());
  EXPECT_TRUE(items[1]->isEnabled());
  EXPECT_TRUE(items[2]->isEnabled());
  // A merge only adds. "one" is missing from this second list and yet stays in the menu, so the
  // count is still 3.
  window.mergeAvailableBuckets({"two"});
  EXPECT_EQ(window.addBucketMenu()->actions().size(), 3) << "a listed bucket is not added twice";

  // A bucket in use shows disabled in a freshly opened menu.
  setAccount({"one", "two"}, {"one"});
  // Opening the menu builds it from the current account: two buckets and no placeholder. The
  // actions are fetched again because the earlier ones belong to the previous content.
  window.addRemoveAction(0);
  items = window.addBucketMenu()->actions();
  ASSERT_EQ(items.size(), 2);
  EXPECT_FALSE(items[0]->isEnabled()) << "\"one\" is in use";
  EXPECT_TRUE(items[1]->isEnabled());
  window.addBucketMenu()->hide();
}

TEST_F(ConnectionsWindowTest, ChoosingABucketSavesOneConnectionAndSelectsIt) {
  setAccount({"one", "two"}, {"one"});
  ConnectionsWindow window;
  window.show();
  window.addRemoveAction(0);
  // The menu follows the order of the account's buckets, so index 1 is "two"; "one" at index 0 is
  // in use and disabled.
  QAction* two = window.addBucketMenu()->actions().at(1);
  window.addBucketMenu()->hide();
  two->trigger();

  // The lambda returns by value, so the comparisons below work on a copy taken under the lock.
  const json saved = synchronizedOn(bucketSettingsLock(), [] { return savedBucketSettings(); });
  EXPECT_EQ(saved, json::array({bucketRemote("one"), bucketRemote("two")}));
  EXPECT_EQ(ConnectionSettings::connectionLabel(bucketRemote("two"), korimoClassName),
            korimoConnectionClass().bucketDisplayName("two"));
  EXPECT_EQ(standardUserDefaults().objectForKey(bucketSettingsDefaultsKey), saved) << "stored";
  ASSERT_TRUE(window.selectedItem());
  // The expected entry has no label, although the saved connection has one. That is enough, as
  // labels do not count in isEqual().
  EXPECT_TRUE(window.selectedItem()->isEqual(AvailableRootItem(entry(korimoClassName, bucketRemote("two")))));
  ASSERT_NE(nameField(window), nullptr) << "its settings pane opens";

  // Choosing a bucket already in use (an item a merge added enabled) adds
  // no second connection; its row is selected.
  window.selectRow(0);
  window.mergeAvailableBuckets({"one", "two"});
  QAction* again = nullptr;
  // The action is found by its bucket name, not by its place. There is no break, so the last one
  // with that name is taken. It has to be enabled: trigger() does nothing on a disabled action.
  for (QAction* item : window.addBucketMenu()->actions()) {
    if (item->property("bucketName").toString() == "two") again = item;
  }
  ASSERT_NE(again, nullptr);
  again->trigger();
  EXPECT_EQ(synchronizedOn(bucketSettingsLock(), [] { return savedBucketSettings(); }), saved);
  EXPECT_EQ(rowTitles(window).size(), 2u);
  EXPECT_TRUE(window.selectedItem()->isEqual(AvailableRootItem(entry(korimoClassName, bucketRemote("two")))));
}

TEST_F(ConnectionsWindowTest, RemovalWarnsByWhatTheConnectionStillDoes) {
  // `quiet`: the mounted volume holds a file written a moment ago, still in
  // its quiet period (no upload queued yet): unfinished all the same.
  struct Case {
    // The gravest state picks the warning: unfinished uploads come before a mounted volume, and
    // that before the plain question. The first case is mounted as well and still gets the upload
    // texts; only the last, neither known nor mounted, gets the plain ones.
    bool known, mounted, quiet;
    const char* title;
    const char* detail;
  } cases[] = {
      {true, true, false, "someUploadingTitle", "someUploadingDetail2"},
      {false, true, true, "someUploadingTitle", "someUploadingDetail2"},
      {false, true, false, "bad-settings-delete", "someMountedDetail2"},
      {false, false, false, "bad-settings-delete", "deleteConnection"},
  };
  for (const auto& c : cases) {
    setAccount({"a"}, {"a"});
    if (c.known) {
      ASSERT_TRUE(korimoConnectionClass().connectionForOptions(bucketRemote("a"), true));
    }
    // Weak, so that the test does not keep the connection alive: the wait for the detach below
    // ends when the last owner lets go. In the case without a mount it is empty and counts as
    // expired at once.
    std::weak_ptr<baseConnection> mounted;
    if (c.mounted) {
      mounted = korimoConnectionClass().connectionForOptions(bucketRemote("a"), false);
      ASSERT_FALSE(mounted.expired());
    }
    std::shared_ptr<cacheObj> quietFile;
    if (c.quiet) {
      // This strong pointer lives only inside the block. Held any longer, it would keep the volume
      // from expiring and the wait below would fail.
      ConnectionPtr volume = mounted.lock();
      ASSERT_TRUE(volume);
      quietFile = test::entryWithFile(volume, "/written.txt", cacheObjState::writeInProgress);
      // The deadline is an hour ahead, so the quiet period cannot run out during the test and turn
      // the case into a queued upload.
      volume->waitingUploads.set("/written.txt", Clock::shared().now() + std::chrono::hours(1));
    }
    // "no" has to come first: it must leave everything as it was, so the second pass starts from
    // the same state. After a "yes" there would be no row left to remove.
    for (RDLAnswer answer : {RDLAnswer::no, RDLAnswer::yes}) {
      presenter_ = std::make_shared<test::ScriptedPresenter>(std::vector<RDLAnswer>{answer});
      setAlertPresenter(presenter_);
      ConnectionsWindow window;
      window.selectRow(0);
      window.addRemoveAction(1);
      ASSERT_EQ(presenter_->asked().size(), 1u);
      EXPECT_EQ(presenter_->asked()[0].message, Localizer::localizedStringForKey(c.title));
      EXPECT_EQ(presenter_->asked()[0].detail, Localizer::localizedStringForKey(c.detail));
      if (answer == RDLAnswer::no) {
        EXPECT_EQ(rowTitles(window).size(), 1u) << "no leaves everything";
        EXPECT_TRUE(window.selectedItem());
        EXPECT_EQ(synchronizedOn(bucketSettingsLock(), [] { return savedBucketSettings().size(); }), 1u);
      } else {
        EXPECT_TRUE(rowTitles(window).empty());
        EXPECT_FALSE(window.selectedItem());
        EXPECT_TRUE(window.buttonsView()->isVisibleTo(&window));
        EXPECT_EQ(synchronizedOn(bucketSettingsLock(), [] { return savedBucketSettings().size(); }), 0u);
        // The connection counts as unmounted as soon as the removal returns, even though the
        // object itself may live on until the worker has finished the detach.
        EXPECT_FALSE(korimoConnectionClass().isMounted(bucketRemote("a")));
        EXPECT_TRUE(korimoConnectionClass().knownConnections().empty());
        // The detach runs on a worker: it ends before the test does.
        EXPECT_TRUE(test::pumpUntil([&] { return mounted.expired(); }));
        if (quietFile) {
          // `quietFile` has kept the file's object alive past its connection, so it can still be
          // asked here, after the volume is gone.
          EXPECT_TRUE(quietFile->stopTransfer()) << "the change of a deleted connection still goes up";
        }
      }
    }
  }
}

TEST_F(ConnectionsWindowTest, ContextMenuHasTheRowsCommands) {
  setAccount({"a"}, {"a"});
  ConnectionsWindow window;
  std::vector<json> asked;
  // The builder stands in for the real commands and records each entry it is given, which shows
  // for which rows the window calls it.
  window.connectionMenuBuilder = [&](QMenu* menu, const json& e) {
    asked.push_back(e);
    menu->addAction(QStringLiteral("command"));
  };
  QMenu menu;
  window.menuNeedsUpdate(&menu, 5);
  EXPECT_TRUE(menu.isEmpty()) << "below the last row";
  window.menuNeedsUpdate(&menu, -1);
  EXPECT_TRUE(menu.isEmpty());
  window.menuNeedsUpdate(&menu, 0);
  EXPECT_EQ(menu.actions().size(), 1);
  // A single call in all: for the rows 5 and -1 the builder was not called at all, rather than
  // called and its result thrown away.
  ASSERT_EQ(asked.size(), 1u);
  // value() returns an empty JSON value when the options are missing, so a wrong entry fails the
  // comparison instead of throwing.
  EXPECT_EQ(asked[0].value(mountOptionsKey, json()), bucketRemote("a"));
}

}  // namespace
}  // namespace korimo

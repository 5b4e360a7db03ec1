// The status menu as a model: the skeleton, the connection items and their
// rules, the upload line and the retry / cancel commands driven by real
// cache entries of a test remote.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/AppDelegate.h"
#include "app/StatusMenuModel.h"
#include "app/UploadCommands.h"
#include "engine/ConnectionRegistry.h"
#include "engine/EngineTestSupport.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Constants.h"
#include "foundation/Error.h"
#include "foundation/MainQueue.h"
#include "foundation/UserDefaults.h"
#include "app/AppTestSupport.h"
#include "support/TestRemoteConnection.h"

namespace korimo::test {
namespace {

using json = nlohmann::json;

class Handler : public StatusMenuHandler {
 public:
  // A plain flag, so a test can change the account state between two showings of the same model.
  bool loggedIn = false;
  bool isLoggedIn() override { return loggedIn; }
};

// Builds a connection record as updateMenu takes it: bucket "a" gets the remotePath "/a". It
// carries no AppleDouble flag, which the preference check further down relies on.
json entry(const std::string& bucket, const std::string& label) {
  return {{mountClassNameKey, "TestRemoteConnection"},
          {mountOptionsKey, {{"remotePath", "/" + bucket}}},
          {mountLabelKey, label}};
}

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testApplication();
    // The result is ignored; the call is made for its effect, before a record naming
    // TestRemoteConnection reaches a model.
    testRemoteConnectionClass();
  }
  // Lists a menu in order, with "-" for each separator, so one comparison checks both presence and
  // position. Hidden actions are listed too, because actions() does not filter by visibility.
  QStringList names(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << (a->isSeparator() ? "-" : a->objectName());
    return out;
  }
  Handler handler_;
};

TEST_F(MenuTest, SkeletonAndPreferenceItemsFollowTheFuseLayer) {
  for (bool fuse : {false, true}) {
    StatusMenuModel model(handler_, fuse);
    EXPECT_EQ(names(model.menu()),
              (QStringList{"sysMenuAbout", "-", "login_btn", "-", "sysMenuEdit", "sysMenuServiceUnreachable",
                           "sysMenuUploads", "sysMenuRetryUploads", "sysMenuCancelUploads", "-", "-", "sysMenuPref",
                           "sysMenuUpdate", "-", "sysMenuHelpSupport", "-", "menu_logout", "-", "sysMenuQuit"}));
    EXPECT_FALSE(model.action("sysMenuServiceUnreachable")->isVisible()) << "shown only during an outage";
    // The top level is the same in both passes; the FUSE layer only adds two entries to the
    // preferences submenu, 7 instead of 5.
    EXPECT_EQ(model.action("sysMenuPref")->menu()->actions().size(), fuse ? 7 : 5);
    EXPECT_FALSE(model.action("sysMenuUploads")->isVisible());
  }
}

TEST_F(MenuTest, LoginAndLogoutFollowTheAccount) {
  StatusMenuModel model(handler_, false);
  for (bool loggedIn : {false, true}) {
    handler_.loggedIn = loggedIn;
    // No menu is opened here, so the signal is emitted by hand; the model then takes up the
    // handler's changed flag.
    emit model.menu()->aboutToShow();
    EXPECT_EQ(model.action("login_btn")->isVisible(), !loggedIn);
    EXPECT_EQ(model.action("menu_logout")->isVisible(), loggedIn);
    // With no connection listed, the connections window is still in reach.
    EXPECT_EQ(model.action("sysMenuEdit")->isVisible(), loggedIn);
  }
}

TEST_F(MenuTest, ConnectionItemsAreInsertedRefreshedAndRemoved) {
  StatusMenuModel model(handler_, false);
  model.updateMenu(json::array(), 0);
  EXPECT_TRUE(model.connectionItems().isEmpty());
  // Index 3 is the separator behind login_btn in the skeleton: About, separator, login, separator.
  EXPECT_FALSE(model.menu()->actions()[3]->isVisible()) << "separator after login hidden";

  model.updateMenu(json::array({entry("a", "Photos & Films"), entry("b", "Work")}), 0);
  auto items = model.connectionItems();
  ASSERT_EQ(items.size(), 2);
  // The two items go in at 3 and 4, in the order of the records, and push that separator from 3 to
  // 5, where it becomes visible.
  EXPECT_EQ(model.menu()->actions().indexOf(items[0]), 3);
  EXPECT_EQ(model.menu()->actions().indexOf(items[1]), 4);
  // Qt reads a single ampersand in an action's text as a shortcut marker and shows a doubled one
  // as one character.
  EXPECT_EQ(items[0]->text(), "Photos && Films") << "an outside name never makes a mnemonic";
  EXPECT_TRUE(model.menu()->actions()[5]->isSeparator());
  EXPECT_TRUE(model.menu()->actions()[5]->isVisible());

  // The connection menu: mount, hidden encryption items, show (disabled
  // while unmounted), edit, separator, AppleDouble.
  QMenu* sub = items[0]->menu();
  EXPECT_EQ(names(sub), (QStringList{"mountMenuAction", "encryptMenuAction", "lockMenuAction", "finderMenuAction",
                                     "editMenuAction", "-", "appleDoubleMenuAction"}));
  emit sub->aboutToShow();
  EXPECT_EQ(sub->actions()[0]->text(), "Mount");
  EXPECT_FALSE(sub->actions()[1]->isVisible());
  EXPECT_FALSE(sub->actions()[2]->isVisible());
  EXPECT_FALSE(sub->actions()[3]->isEnabled());
  standardUserDefaults().setBool(true, "apple-double");
  // The submenu takes up its state when it is about to show, so the changed preference needs a
  // second signal.
  emit sub->aboutToShow();
  EXPECT_TRUE(sub->actions()[6]->isChecked()) << "follows the preference when the record has no flag";

  // A relabelled connection keeps its item; one no longer offered loses it.
  model.updateMenu(json::array({entry("b", "Work 2")}), 1);
  items = model.connectionItems();
  ASSERT_EQ(items.size(), 1);
  EXPECT_EQ(items[0]->text(), "Work 2");
  // The upload icon follows the second argument of updateMenu, which was 1 in the last call and 0
  // in those before.
  EXPECT_TRUE(model.showsUploadIcon());
  model.updateMenu(json::array(), 0);
  EXPECT_TRUE(model.connectionItems().isEmpty());
  EXPECT_FALSE(model.menu()->actions()[3]->isVisible());
}

// Adds a test remote to the known connections. countUploads and retryFailedUploads are given no
// connection, so they can only find the remote through that shared list.
class UploadMenuTest : public MenuTest {
 protected:
  void SetUp() override {
    MenuTest::SetUp();
    c_ = TestRemoteConnection::make("/bucket");
    addToKnownList(c_);
  }
  // The order matters: the remote leaves the shared list first, then uploads are told to stop, and
  // only then is the queue waited for, so that no operation outlives the test's remote. The clock
  // is shared by the whole process, so its normal speed is restored for later tests.
  void TearDown() override {
    removeFromKnownList(c_.get());
    c_->stopUploads.store(true);
    c_->uploadQueue->waitUntilAllOperationsAreFinished(std::chrono::seconds(20));
    Clock::shared().setScale(1.0);
  }
  // Puts a marker block at the end of the main queue and pumps until it has run. As blocks run in
  // the order they were added, the work queued before this call is then done; work that those
  // blocks queue themselves is not covered.
  bool mainQueueDrained() {
    bool done = false;
    mainQueue()->async([&] { done = true; });
    return pumpUntil([&] { return done; });
  }
  RecordingShell shell_;
  std::shared_ptr<TestRemoteConnection> c_;
};

TEST_F(UploadMenuTest, UploadLineCountsRunningAndFailedUploadsOnly) {
  StatusMenuModel model(handler_, false);
  entryWithFile(c_, "/waiting.txt", cacheObjState::writeInProgress);
  model.setUploadCounts(countUploads());
  EXPECT_FALSE(model.action("sysMenuUploads")->isVisible()) << "a file waiting for its upload is not counted";
  // Icon and line follow different rules: one file still waiting for its upload turns on the icon
  // and the uploading state, but leaves the line hidden.
  EXPECT_TRUE(model.showsUploadIcon());
  EXPECT_EQ(model.trayState(), TrayState::uploading);

  entryWithFile(c_, "/a.txt", cacheObjState::uploadInProgress);
  entryWithFile(c_, "/b.txt", cacheObjState::uploadInProgress);
  // The model is handed its counts and does not watch the cache, so each change of entries needs a
  // new call.
  model.setUploadCounts(countUploads());
  EXPECT_TRUE(model.action("sysMenuUploads")->isVisible());
  EXPECT_TRUE(model.action("uploadsSeparator")->isVisible());
  EXPECT_FALSE(model.action("sysMenuRetryUploads")->isVisible());
  EXPECT_FALSE(model.action("sysMenuCancelUploads")->isVisible());

  entryWithFile(c_, "/c.txt", cacheObjState::uploadError);
  UploadCounts counts = countUploads();
  // Four entries exist by now: a.txt and b.txt are running, c.txt has failed, and waiting.txt is
  // in neither figure.
  EXPECT_EQ(counts.uploads, 2u);
  EXPECT_EQ(counts.failed, 1u);
  model.setUploadCounts(counts);
  EXPECT_TRUE(model.action("sysMenuRetryUploads")->isVisible());
  EXPECT_TRUE(model.action("sysMenuCancelUploads")->isVisible());
  // Failure outranks activity: two uploads are still running, yet the tray shows the failed state.
  EXPECT_EQ(model.trayState(), TrayState::failed) << "a failed upload shows in the tray";
}

TEST_F(UploadMenuTest, RetryMakesFailedFilesDueAndThePumpUploadsThem) {
  c_->addFolder("/dir");
  auto failed = entryWithFile(c_, "/dir/f.txt", cacheObjState::uploadError);
  // Starts above zero so that the reset by the retry can be seen.
  failed->setUploadRetryCnt(5);
  retryFailedUploads();
  ASSERT_TRUE(mainQueueDrained());
  // The retry sends nothing itself. It puts the entry back to writeInProgress with a retry count
  // of 0 and adds it to the waiting uploads, from where the pump takes it.
  EXPECT_EQ(failed->state(), cacheObjState::writeInProgress);
  EXPECT_EQ(failed->uploadRetryCnt(), 0);
  EXPECT_EQ(c_->waitingUploads.count(), 1u);
  // Runs the shared clock 50 times faster, so that delays before an upload pass quickly. The pump
  // is called on every poll, as the entry need not be due at the first one.
  Clock::shared().setScale(50);
  ASSERT_TRUE(pumpUntil([&] {
    c_->pumpWaitingUploads();
    auto now = c_->fileContents("/dir/f.txt");
    return now && *now == "data of /dir/f.txt";
  }));
}

// After a new login only the files that failed for other reasons go again;
// those the service refused for good wait for the user's retry.
TEST_F(UploadMenuTest, RetryAfterALoginLeavesRefusedFilesFailed) {
  auto refused = entryWithFile(c_, "/refused.txt", cacheObjState::uploadError);
  refused->setUploadRefused(true);
  auto failed = entryWithFile(c_, "/failed.txt", cacheObjState::uploadError);
  // With false, refused entries are passed over: failed.txt goes back to waiting while refused.txt
  // keeps its error and remains the one failed upload counted.
  retryFailedUploads(false);
  ASSERT_TRUE(mainQueueDrained());
  EXPECT_EQ(refused->state(), cacheObjState::uploadError);
  EXPECT_EQ(failed->state(), cacheObjState::writeInProgress);
  EXPECT_EQ(countUploads().failed, 1u);
  // The default argument includes refused entries and also clears their refused flag.
  retryFailedUploads();
  ASSERT_TRUE(mainQueueDrained());
  EXPECT_EQ(refused->state(), cacheObjState::writeInProgress);
  EXPECT_FALSE(refused->uploadRefused());
}

TEST_F(UploadMenuTest, CancelAsksFirstAndOnlyThenDiscards) {
  // The answers are used up in order: No for the first question, Yes for the second.
  auto presenter = std::make_shared<ScriptedPresenter>(std::vector<RDLAnswer>{RDLAnswer::no, RDLAnswer::yes});
  setAlertPresenter(presenter);
  auto failed = entryWithFile(c_, "/dir/f.txt", cacheObjState::uploadError);
  // Stores a record of the pending upload, so that the cancel has one to remove; its absence is
  // checked at the end.
  EXPECT_TRUE(failed->storeUpload(c_, "/dir/f.txt"));
  const std::string local = failed->localUrl();
  // Drops the test's own reference, so that it cannot keep the entry alive once the cancel has
  // discarded it.
  failed.reset();
  AppDelegateOptions options;
  options.withTrayIcon = false;
  options.withAccountWindows = false;
  AppDelegate delegate(options);

  delegate.cancelUploadsAction();  // answered No
  ASSERT_TRUE(mainQueueDrained());
  ASSERT_EQ(presenter->asked().size(), 1u);
  EXPECT_NE(presenter->asked()[0].detail.find(c_->volumeName() + ": /dir/f.txt"), std::string::npos)
      << "the question names the file whose only copy goes: " << presenter->asked()[0].detail;
  EXPECT_NE(c_->cachedFile("/dir/f.txt"), nullptr);
  EXPECT_TRUE(std::filesystem::exists(local));

  delegate.cancelUploadsAction();  // answered Yes
  ASSERT_TRUE(mainQueueDrained());
  EXPECT_EQ(presenter->asked().size(), 2u);
  EXPECT_EQ(c_->cachedFile("/dir/f.txt"), nullptr);
  // The file may go a little later than the cache entry, so its removal is polled for.
  EXPECT_TRUE(pumpUntil([&] { return !std::filesystem::exists(local); }));
  // No stored records at all count as an empty object, which satisfies the check as well.
  auto records = cacheObj::loadPendingUploads("TestRemoteConnection").value_or(json::object());
  EXPECT_FALSE(records.contains(local));
  auto notified = c_->notifiedChanges();
  ASSERT_EQ(notified.size(), 1u);
  // One notification is expected, and it names the parent folder "/dir", not the file.
  EXPECT_EQ(notified[0], std::vector<std::string>{"/dir"});
  // The presenter is shared beyond this test, so it is taken out again before the next one.
  setAlertPresenter(nullptr);
}

TEST(UploadLineText, EachFigureWithItsOwnPlural) {
  testApplication();
  const struct {
    UploadCounts counts;
    const char* text;
  } cases[] = {
      {{.uploads = 1}, "Uploading 1 file"},
      {{.uploads = 2}, "Uploading 2 files"},
      {{.waiting = 1}, "1 file waiting to try again"},
      {{.failed = 1}, "1 upload failed"},
      {{.uploads = 1, .waiting = 2, .failed = 3}, "Uploading 1 file, 2 files waiting to try again, 3 uploads failed"},
      {{.uploads = 0, .waiting = 0, .failed = 2}, "2 uploads failed"},
  };
  // Figures left out of a case are 0 and drop out of the text. The rest are joined by commas in
  // the order running, waiting, failed, each with its own plural: 1, 2 and 3 give "1 file", "2
  // files" and "3 uploads".
  for (const auto& c : cases) EXPECT_EQ(uploadsLineText(c.counts), c.text);
}

// A failed attempt waits for its next try: while the service cannot be
// reached the line says so instead of "uploading" for ever.
TEST_F(UploadMenuTest, AnUploadWaitingForItsNextTryIsCountedAsWaiting) {
  StatusMenuModel model(handler_, false);
  // The failure has to be in place before startUpload. Error -1004, no connection to the server,
  // is one that leads to another try, so the entry ends up as waiting and not as failed.
  c_->setFailure(RemoteCall::upload, makeError("NSURLErrorDomain", -1004, "Could not connect to the server."));
  entryWithFile(c_, "/w.txt", cacheObjState::writeInProgress);
  c_->startUpload("/w.txt");
  // The figure changes only after the first attempt has run and failed, so it is polled for.
  ASSERT_TRUE(pumpUntil([&] { return countUploads().waiting == 1; }));
  model.setUploadCounts(countUploads());
  EXPECT_TRUE(model.action("sysMenuUploads")->isVisible());
  EXPECT_EQ(model.action("sysMenuUploads")->text(), "1 file waiting to try again");
  EXPECT_FALSE(model.action("sysMenuRetryUploads")->isVisible()) << "nothing has failed for good yet";
}

TEST_F(MenuTest, ConnectionItemsShowTheClassIconAndTheMountedStateApart) {
  handler_.loggedIn = true;
  StatusMenuModel model(handler_, false);
  model.updateMenu(json::array({entry("one", "One")}), 0);
  ASSERT_EQ(model.connectionItems().size(), 1);
  QAction* item = model.connectionItems()[0];
  EXPECT_FALSE(item->icon().isNull()) << "the connection class's icon";
  EXPECT_FALSE(item->property("mounted").toBool());
  // Nothing is mounted, so a refresh must change neither the icon nor the "mounted" property; the
  // two are checked apart because an icon alone says nothing about the mount.
  model.refreshMountIndicators(item);
  EXPECT_FALSE(item->icon().isNull()) << "still the class icon, without the indicator";
  EXPECT_FALSE(item->property("mounted").toBool());
}

}  // namespace
}  // namespace korimo::test

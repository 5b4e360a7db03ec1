// The encryption windows, off screen with QTest, on the service connection
// with encryption switched on and the volume mounted: opened through the
// file-manager entry point, driven like a user would, checked on the
// service and through the mount. Also the hint field's limit, the status
// menu's encryption items and the welcome window.
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QWindow>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "app/AppTestSupport.h"
#include "app/FileManagerRequests.h"
#include "app/StatusMenuModel.h"
#include "encryption/EncryptionStart.h"
#include "encryption/EncryptionTestSupport.h"
#include "encryption/windows/EncryptDemoWindow.h"
#include "encryption/windows/EncryptFolderWindow.h"
#include "encryption/windows/EncryptionWindows.h"
#include "encryption/windows/HintPopover.h"
#include "engine/CacheConstants.h"
#include "foundation/Localizer.h"
#include "foundation/MountPreferencesKeys.h"
#include "platform/network/Reachability.h"
#include "windows/MyButton.h"
#include "windows/WindowShake.h"

namespace korimo::test {
namespace {

void type(QLineEdit* field, const QString& text) {
  field->setFocus();
  QTest::keyClicks(field, text);
}

class EncryptionWindowsTest : public ServiceVolumeTest {
 protected:
  void SetUp() override {
    testApplication();
    ServiceVolumeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    EncryptionWindows::setInternetCheckForTesting([] { return true; });
    // The file manager's requests ask the routing table first.
    platform::setReachabilityProbe([](const std::string&) { return platform::Reachability::reachable; });
    EncryptionWindows::setRevealAnswerForTesting([] { return false; });
  }
  void TearDown() override {
    for (EncryptFolderWindow* w : EncryptionWindows::controllers()) {
      if (w->progressWindow) w->progressWindow->close();
      w->window()->close();
    }
    pumpUntil([] { return EncryptionWindows::controllers().empty(); }, std::chrono::seconds(5));
    EncryptionWindows::setInternetCheckForTesting(nullptr);
    platform::setReachabilityProbe(nullptr);
    EncryptionWindows::setRevealAnswerForTesting(nullptr);
    ServiceVolumeTest::TearDown();
  }

  EncryptFolderWindow* openFor(EncryptionWindowKind kind, const std::string& folder) {
    const std::string path = root_ + folder;
    switch (kind) {
      case EncryptionWindowKind::encrypt: FileManagerRequests::encrypt(path); break;
      case EncryptionWindowKind::decrypt: FileManagerRequests::decrypt(path); break;
      case EncryptionWindowKind::unlock: FileManagerRequests::unlock(path); break;
    }
    for (EncryptFolderWindow* w : EncryptionWindows::controllers()) {
      if (w->folder == folder) return w;
    }
    return nullptr;
  }
  bool gone(EncryptFolderWindow* w) {
    auto all = EncryptionWindows::controllers();
    return std::find(all.begin(), all.end(), w) == all.end();
  }
};

TEST_F(EncryptionWindowsTest, TheEncryptWindowChecksItsFieldsAndEncryptsTheFolder) {
  KORIMO_REQUIRE_SECRET_STORE();
  put({{"docs/a.txt", "alpha"}, {"docs/b.txt", "bravo"}});
  ASSERT_FALSE(mount().empty());
  EncryptFolderWindow* w = openFor(EncryptionWindowKind::encrypt, "/docs");
  ASSERT_TRUE(w);
  QDialog* window = w->window();
  EXPECT_TRUE(window->isVisible());
  for (const char* name : {"pass", "pass2", "hint", "encryptNames", "encryptOnlyNew", "save2keychain", "encrypt",
                           "cancel", "passNotEqual", "title", "title2", "progress2"}) {
    EXPECT_TRUE(window->findChild<QWidget*>(name)) << name;
  }
  EXPECT_EQ(w->title->text().toStdString(), "Encrypt “docs”");
  // A second request for the same folder brings this window forward.
  EXPECT_EQ(openFor(EncryptionWindowKind::unlock, "/docs"), w);
  EXPECT_EQ(EncryptionWindows::controllers().size(), 1u);

  EXPECT_FALSE(w->encrypt->isEnabled());
  type(w->pass, "pw1");
  EXPECT_TRUE(w->encrypt->isEnabled());
  type(w->pass2, "pw2");
  QTest::mouseClick(w->encrypt, Qt::LeftButton);
  EXPECT_TRUE(w->passNotEqual->isVisibleTo(window));
  EXPECT_FALSE(w->processing);
  type(w->pass2, "x");
  EXPECT_FALSE(w->passNotEqual->isVisibleTo(window));

  w->pass->clear();
  w->pass2->clear();
  type(w->pass, "pw");
  type(w->pass2, "pw");
  type(w->hint, "my hint");
  w->save2keychain->setChecked(true);

  // A refused marker upload gives the window back as it was typed.
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "PUT"}, {"keyPattern", "VQEncrypted$"}, {"status", 403},
                                            {"count", -1}}})));
  QTest::mouseClick(w->encrypt, Qt::LeftButton);
  EXPECT_TRUE(w->processing);
  ASSERT_TRUE(pumpUntil([&] { return !w->processing; }, std::chrono::seconds(30)));
  EXPECT_EQ(w->pass->text(), "pw");
  EXPECT_EQ(w->hint->text(), "my hint");
  EXPECT_TRUE(w->encrypt->isEnabled());
  EXPECT_TRUE(w->closeButtonEnabled());
  {
    // The service's reason, in the notification and in the window.
    std::lock_guard g(shell_.shell->mu);
    ASSERT_FALSE(shell_.shell->notifications.empty());
    const std::string said = shell_.shell->notifications.back().second;
    EXPECT_TRUE(said.starts_with("“docs” could not be encrypted: its key file could not be stored (")) << said;
    EXPECT_EQ(w->refusal->text().toStdString(), said);
    EXPECT_TRUE(w->refusal->isVisibleTo(window));
  }
  EXPECT_FALSE(object("docs/.VQEncrypted"));
  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nullptr));

  QTest::mouseClick(w->encrypt, Qt::LeftButton);
  EXPECT_TRUE(w->processing);
  EXPECT_FALSE(w->pass->isEnabled());
  EXPECT_FALSE(w->closeButtonEnabled());
  EXPECT_TRUE(EncryptionWindows::jobRunning());  // the quit is refused meanwhile
  ASSERT_TRUE(pumpUntil([&] { return gone(w); }, std::chrono::seconds(60)));
  EXPECT_EQ(object("docs/.VQEncrypted")->substr(73), "my hint");
  EXPECT_TRUE(object("docs/a.txt.mountencr"));
  EXPECT_TRUE(object("docs/b.txt.mountencr"));
  EXPECT_FALSE(object("docs/a.txt"));
  EXPECT_EQ(connection_->savedFolderPassword("/docs"), "pw");
  EXPECT_FALSE(EncryptionWindows::jobRunning());
}

TEST_F(EncryptionWindowsTest, AWrongPasswordShakesTheUnlockWindowAndShowsTheHint) {
  KORIMO_REQUIRE_SECRET_STORE();
  auto key = CCrypto::withPassword("pw").value();
  put({{"docs/.VQEncrypted", *baseConnection::makeMarkerData("pw", false, "the cat")},
       {"docs/a.txt.mountencr", key->encryptData("alpha").value()},
       {"bare/.VQEncrypted", *baseConnection::makeMarkerData("pw", false, "")}});
  ASSERT_FALSE(mount().empty());
  connection_->lockFolder("/docs");
  connection_->lockFolder("/bare");

  EncryptFolderWindow* w = openFor(EncryptionWindowKind::unlock, "/docs");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title->text().toStdString(), "Unlock “docs”");
  EXPECT_FALSE(w->pass2);
  type(w->pass, "wrong");
  QTest::mouseClick(w->encrypt, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return runningShake(w->window()) != nullptr; }));
  EXPECT_TRUE(w->pass->text().isEmpty());
  ASSERT_TRUE(pumpUntil([&] { return w->hintPopover() && w->hintPopover()->isVisible(); }));
  EXPECT_EQ(w->hintPopover()->hintField()->text().toStdString(), "the cat");
  // Typing closes the hint.
  type(w->pass, "p");
  EXPECT_TRUE(pumpUntil([&] { return !w->hintPopover() || !w->hintPopover()->isVisible(); }));
  type(w->pass, "w");
  w->save2keychain->setChecked(true);
  QTest::mouseClick(w->encrypt, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return gone(w); }));
  EXPECT_TRUE(connection_->isInEncryptedFolder("/docs"));
  EXPECT_EQ(connection_->savedFolderPassword("/docs"), "pw");
  EXPECT_TRUE(eventually([&] { return readWholeFile(std::filesystem::path(root_) / "docs" / "a.txt") == "alpha"; }));

  // The file manager's lock request locks the folder and forgets its
  // saved password.
  FileManagerRequests::lock(root_ + "/docs");
  EXPECT_TRUE(eventually([&] {
    return connection_->isInLockedFolder("/docs") && !connection_->savedFolderPassword("/docs");
  }));

  // A folder without a hint shakes and shows nothing.
  EncryptFolderWindow* bare = openFor(EncryptionWindowKind::unlock, "/bare");
  ASSERT_TRUE(bare);
  type(bare->pass, "wrong");
  QTest::mouseClick(bare->encrypt, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return runningShake(bare->window()) != nullptr; }));
  pumpUntil([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_FALSE(bare->hintPopover());
}

TEST_F(EncryptionWindowsTest, TheDecryptWindowRunsTheJobInItsProgressWindow) {
  auto key = CCrypto::withPassword("pw").value();
  put({{"docs/.VQEncrypted", *baseConnection::makeMarkerData("pw", false, "")},
       {"docs/a.txt.mountencr", key->encryptData("alpha").value()},
       {"docs/b.txt.mountencr", key->encryptData("bravo").value()}});
  ASSERT_FALSE(mount().empty());
  connection_->lockFolder("/docs");
  EncryptFolderWindow* w = openFor(EncryptionWindowKind::decrypt, "/docs");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title->text(), w->progressTitle->text());
  EXPECT_EQ(w->encrypt->text().toStdString(), "Decrypt folder…");
  type(w->pass, "nope");
  QTest::mouseClick(w->encrypt, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return runningShake(w->window()) != nullptr; }));
  EXPECT_FALSE(w->progressWindow->isVisible());
  type(w->pass, "pw");
  // The plain copies are held a while on their way to the service: the job
  // is still running when the window is closed below.
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3PutLatency", nlohmann::json{{"ms", 3000}, {"keyPattern", "^docs/[ab]\\.txt$"}, {"count", -1}}));
  QTest::mouseClick(w->encrypt, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return w->jobActive() && w->progressWindow->isVisible(); }, std::chrono::seconds(30)));

  // While the job runs, neither Escape nor the title bar's close button
  // closes the progress window, and the quit stays refused.
  QTest::keyClick(w->progressWindow, Qt::Key_Escape);
  // What the window system sends for the title bar's close button.
  QCloseEvent byTheUser;
  QApplication::sendEvent(w->progressWindow->windowHandle(), &byTheUser);
  QApplication::processEvents();
  EXPECT_TRUE(w->progressWindow->isVisible());
  EXPECT_FALSE(gone(w));
  EXPECT_TRUE(EncryptionWindows::jobRunning());
  // Closed by the program meanwhile: the job still counts until it ends.
  w->progressWindow->close();
  QApplication::processEvents();
  EXPECT_FALSE(gone(w));
  EXPECT_TRUE(EncryptionWindows::jobRunning());

  ASSERT_TRUE(pumpUntil([&] { return gone(w); }, std::chrono::seconds(60)));
  EXPECT_FALSE(EncryptionWindows::jobRunning());
  EXPECT_EQ(object("docs/a.txt"), "alpha");
  EXPECT_EQ(object("docs/b.txt"), "bravo");
  EXPECT_FALSE(object("docs/.VQEncrypted"));
}

// While a folder job runs, the file manager's requests for a folder inside
// it or around it open their windows, but the actions are refused and the
// windows say why; nothing reaches the service.
TEST_F(EncryptionWindowsTest, ActionsInOrAroundARunningJobSayWhyTheyAreRefused) {
  auto key = CCrypto::withPassword("pw").value();
  put({{"docs/.VQEncrypted", *baseConnection::makeMarkerData("pw", false, "")},
       {"docs/a.txt.mountencr", key->encryptData("alpha").value()},
       {"docs/sub/b.txt.mountencr", key->encryptData("bravo").value()}});
  ASSERT_FALSE(mount().empty());
  connection_->lockFolder("/docs");
  EncryptFolderWindow* job = openFor(EncryptionWindowKind::decrypt, "/docs");
  ASSERT_TRUE(job);
  type(job->pass, "pw");
  // The plain copies are held a while on their way: the job runs while the
  // other windows act.
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3PutLatency", nlohmann::json{{"ms", 3000}, {"keyPattern", "^docs/.*\\.txt$"}, {"count", -1}}));
  QTest::mouseClick(job->encrypt, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return job->jobActive(); }, std::chrono::seconds(30)));

  EncryptFolderWindow* inside = openFor(EncryptionWindowKind::encrypt, "/docs/sub");
  ASSERT_TRUE(inside);
  type(inside->pass, "other");
  type(inside->pass2, "other");
  QTest::mouseClick(inside->encrypt, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return inside->refusal->isVisibleTo(inside->window()); }, std::chrono::seconds(30)));
  EXPECT_EQ(inside->refusal->text().toStdString(),
            "“sub” could not be encrypted: " + Localizer::localizedStringForKey("encrypt_folder_busy"));
  EXPECT_FALSE(inside->processing);

  EncryptFolderWindow* around = openFor(EncryptionWindowKind::unlock, "/");
  ASSERT_TRUE(around);
  type(around->pass, "pw");
  QTest::mouseClick(around->encrypt, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return around->refusal->isVisibleTo(around->window()); }, std::chrono::seconds(30)));
  EXPECT_NE(around->refusal->text().toStdString().find("cannot be unlocked now"), std::string::npos);
  EXPECT_FALSE(runningShake(around->window()));

  ASSERT_TRUE(pumpUntil([&] { return gone(job); }, std::chrono::seconds(60)));
  EXPECT_FALSE(object("docs/sub/.VQEncrypted"));
  EXPECT_FALSE(object(".VQEncrypted"));
  EXPECT_EQ(object("docs/sub/b.txt"), "bravo");
}

// A job that does not finish says so in its progress window, which stays
// until the user closes it, and in one notification; no "finished".
TEST_F(EncryptionWindowsTest, AJobThatDoesNotFinishSaysSoInItsWindow) {
  auto key = CCrypto::withPassword("pw").value();
  put({{"docs/.VQEncrypted", *baseConnection::makeMarkerData("pw", false, "")},
       {"docs/a.txt.mountencr", key->encryptData("alpha").value()},
       {"docs/b.txt.mountencr", key->encryptData("bravo").value()}});
  ASSERT_FALSE(mount().empty());
  connection_->lockFolder("/docs");
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "PUT"}, {"keyPattern", "^docs/b\\.txt$"}, {"status", 403},
                                            {"count", -1}}})));
  std::size_t before = 0;
  {
    std::lock_guard g(shell_.shell->mu);
    before = shell_.shell->notifications.size();
  }
  EncryptFolderWindow* w = openFor(EncryptionWindowKind::decrypt, "/docs");
  ASSERT_TRUE(w);
  type(w->pass, "pw");
  QTest::mouseClick(w->encrypt, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return w->jobActive(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(pumpUntil([&] { return !w->jobActive(); }, std::chrono::seconds(60)));
  pumpUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(gone(w));
  EXPECT_TRUE(w->progressWindow->isVisible());
  EXPECT_FALSE(EncryptionWindows::jobRunning());  // the quit is no longer refused
  const std::string left =
      "1 file of “docs” is still encrypted (b.txt.mountencr). The folder keeps its password; decrypt it again to "
      "finish.";
  EXPECT_EQ(w->progressLabel->text().toStdString(), left);
  {
    std::lock_guard g(shell_.shell->mu);
    std::vector<std::string> titles;
    for (std::size_t i = before; i < shell_.shell->notifications.size(); ++i) {
      titles.push_back(shell_.shell->notifications[i].first);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"A file could not be decrypted", "The folder is still encrypted"}));
    EXPECT_EQ(shell_.shell->notifications.back().second, left);
  }
  QTest::mouseClick(w->cancel2, Qt::LeftButton);
  EXPECT_TRUE(pumpUntil([&] { return gone(w); }, std::chrono::seconds(5)));
  EXPECT_EQ(object("docs/a.txt"), "alpha");
  EXPECT_TRUE(object("docs/b.txt.mountencr"));
  EXPECT_TRUE(connection_->isInLockedFolder("/docs"));
}

// Folder passwords are bounded (the key derivation grows with every byte):
// a longer edit or paste is refused whole, a longer password makes no
// marker, and one of the longest length is derived while the locked window
// shows its busy bar, then encrypts the folder.
TEST_F(EncryptionWindowsTest, APasswordOfTheLongestLengthEncryptsWhileTheWindowShowsItIsBusy) {
  put({{"docs/a.txt", "alpha"}});
  ASSERT_FALSE(mount().empty());
  EncryptFolderWindow* w = openFor(EncryptionWindowKind::encrypt, "/docs");
  ASSERT_TRUE(w);
  const QString longest(maxFolderPasswordLength, QLatin1Char('p'));
  w->pass->insert(longest + "p");  // a paste over the limit
  EXPECT_TRUE(w->pass->text().isEmpty());
  w->pass->insert(longest);
  type(w->pass, "p");
  EXPECT_EQ(w->pass->text(), longest);
  w->pass2->insert(longest);
  EXPECT_FALSE(writeNewMarker(connection_, longest.toStdString() + "p", false, ""));
  // One that came past the field anyway is refused, and the window says why.
  w->pass->setText(longest + "p");
  w->pass2->setText(longest + "p");
  QTest::mouseClick(w->encrypt, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return !w->processing; }, std::chrono::seconds(60)));
  EXPECT_TRUE(w->refusal->isVisibleTo(w->window()));
  EXPECT_EQ(w->refusal->text().toStdString(), Localizer::localizedStringForKey("encrypt_password_too_long"));
  EXPECT_TRUE(w->encrypt->isEnabled());
  EXPECT_FALSE(object("docs/.VQEncrypted"));
  w->pass->setText(longest);
  w->pass2->setText(longest);

  QTest::mouseClick(w->encrypt, Qt::LeftButton);
  // The click has returned before the marker (and so the key) is made.
  EXPECT_FALSE(w->encLocal);
  EXPECT_TRUE(w->processing);
  EXPECT_TRUE(w->progress2->isVisible());
  EXPECT_FALSE(w->closeButtonEnabled());
  // Each of the derivations (marker, unlock) takes a while on a busy machine.
  ASSERT_TRUE(pumpUntil([&] { return gone(w); }, std::chrono::seconds(120)));
  EXPECT_FALSE(object("docs/a.txt"));
  EXPECT_EQ(CCrypto::withPassword(longest.toStdString()).value()->decryptData(object("docs/a.txt.mountencr").value_or("")).value(),
            "alpha");
}

TEST_F(EncryptionWindowsTest, StatusMenuItemsFollowTheVolumeRoot) {
  const nlohmann::json entry = {{"MountFSClassName", encryptingClassName},
                                {"MountFSOptions", options()},
                                {"MountFSLabel", "Vault"}};
  struct Handler : StatusMenuHandler {
    void encryptionMenuAction(const std::string& command, const nlohmann::json&) override { commands.push_back(command); }
    std::vector<std::string> commands;
  } handler;
  StatusMenuModel model(handler, true);
  QMenu menu;
  auto item = [&](const char* name) { return menu.findChild<QAction*>(QString::fromLatin1(name)); };
  auto build = [&] {
    menu.clear();
    model.buildConnectionMenu(&menu, entry, true);
  };
  build();
  EXPECT_FALSE(item("encryptMenuAction")->isVisible());  // not mounted
  put({{".VQEncrypted", *baseConnection::makeMarkerData("pw", false, "")}});
  ASSERT_FALSE(mount().empty());
  build();
  EXPECT_TRUE(item("encryptMenuAction")->isVisible());
  EXPECT_EQ(item("encryptMenuAction")->text().toStdString(), "Encrypt folder…");
  EXPECT_FALSE(item("lockMenuAction")->isVisible());
  ASSERT_TRUE(connection_->unlockFolder("/", std::string("pw")));
  model.validateConnectionMenu(&menu);
  EXPECT_EQ(item("encryptMenuAction")->text().toStdString(), "Decrypt folder…");
  EXPECT_EQ(item("lockMenuAction")->text().toStdString(), "Lock");
  EXPECT_TRUE(item("lockMenuAction")->isVisible());
  item("lockMenuAction")->trigger();
  connection_->lockFolder("/");
  model.validateConnectionMenu(&menu);
  EXPECT_FALSE(item("encryptMenuAction")->isVisible());
  EXPECT_EQ(item("lockMenuAction")->text().toStdString(), "Unlock…");
  item("lockMenuAction")->trigger();
  EXPECT_EQ(handler.commands, (std::vector<std::string>{"lock", "unlock"}));

  // The real service connection: both items stay hidden.
  const nlohmann::json plain = {{"MountFSClassName", korimoClassName}, {"MountFSOptions", options()}};
  cleanup_.add(connection_);
  connection_->close();
  ASSERT_FALSE(mount(korimoConnectionClass()).empty());
  menu.clear();
  model.buildConnectionMenu(&menu, plain, true);
  EXPECT_FALSE(item("encryptMenuAction")->isVisible());
  EXPECT_FALSE(item("lockMenuAction")->isVisible());
}

// The hint is limited in the unit it is read back in: UTF-8 bytes.
TEST(HintTextFormatter, RefusesEditsLongerThan128Bytes) {
  testApplication();
  HintTextFormatter formatter;
  const std::vector<std::pair<QString, bool>> rows{
      {QString(128, 'a'), true},
      {QString(129, 'a'), false},
      {QString::fromStdString([] { std::string s; for (int i = 0; i < 64; ++i) s += "é"; return s; }()), true},
      {QString::fromStdString([] { std::string s = "a"; for (int i = 0; i < 64; ++i) s += "é"; return s; }()), false},
      {QString::fromStdString([] { std::string s; for (int i = 0; i < 32; ++i) s += "😀"; return s; }()), true},
      {QString::fromStdString([] { std::string s; for (int i = 0; i < 33; ++i) s += "😀"; return s; }()), false},
  };
  for (auto [text, ok] : rows) {
    int pos = 0;
    EXPECT_EQ(formatter.validate(text, pos) == QValidator::Acceptable, ok) << text.toStdString();
  }
  // In a field, the edit that would pass the limit is refused whole.
  QLineEdit field;
  field.setValidator(new HintTextFormatter(&field));
  QTest::keyClicks(&field, QString(130, 'h'));
  EXPECT_EQ(field.text().size(), 128);
}

TEST(EncryptDemoWindow, TheSwitchIsWrittenAtOnceAndClosingSkipsTheWelcome) {
  testApplication();
  const std::string enable = rawValue(MountPreferencesKeys::EnableEncrypt);
  const std::string skip = rawValue(MountPreferencesKeys::SkipWelcomeEncrypt);
  standardUserDefaults().setBool(true, enable);
  standardUserDefaults().setBool(false, skip);
  EncryptDemoWindow window;
  window.show();
  EXPECT_TRUE(window.enableEncrypt->isChecked());
  window.enableEncrypt->click();
  EXPECT_FALSE(standardUserDefaults().boolForKey(enable));
  EXPECT_FALSE(standardUserDefaults().boolForKey(skip));
  window.close();  // the close button does what Continue does
  EXPECT_TRUE(standardUserDefaults().boolForKey(skip));
}

}  // namespace
}  // namespace korimo::test

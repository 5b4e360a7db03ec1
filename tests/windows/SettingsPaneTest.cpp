// The connection settings pane, off screen: the name rule, validation and
// label saving, the mount button's busy state and completion calls, the
// remote check on a worker (the GUI thread keeps serving events), its alerts,
// and a real mount and unmount through the pane against the test service.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "engine/ConnectionSettings.h"
#include "backend/AccountApi.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "engine/EngineGlobals.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "filemanager/VQFSyncServer.h"
#include "support/RecordingSyncServer.h"
#include "foundation/Clock.h"
#include "foundation/Constants.h"
#include "foundation/Localizer.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "platform/mounts/MountTable.h"
#include "support/TestService.h"
#include "windows/FSPluginPreferencesController.h"
#include "windows/KorimoPreferences.h"
#include "support/RemoteOptions.h"

namespace korimo {
namespace {

using test::TestService;
using json = nlohmann::json;

using test::remote;
std::string L(const char* key) { return Localizer::localizedStringForKey(key); }

// Each test drives a real pane and watches three records: the alerts asked of the scripted
// presenter, the number of change notifications in posted_, and the settings passed to the pane's
// completion callback. The presenter and the clock scale are process-wide, so TearDown has to put
// them back.
class SettingsPaneTest : public ::testing::Test {
 protected:
  // The application comes first because no widget can be created without it. Tests read the
  // presenter back through asked(), both to find an expected alert and to prove that none was
  // shown.
  void SetUp() override {
    test::testApplication();
    presenter_ = std::make_shared<test::ScriptedPresenter>(std::vector<RDLAnswer>{RDLAnswer::ok});
    setAlertPresenter(presenter_);
    observer_ = NotificationCenter::defaultCenter().addObserver(
        attachedPluginsDidChangeNotification, nullptr, [this](const Notification&) { ++posted_; });
  }
  // The observer's callback captures this fixture, so it must be gone before the fixture is
  // destroyed. Without the scale reset, a test that ran the clock at 100 would speed up the next
  // one too.
  void TearDown() override {
    NotificationCenter::defaultCenter().removeObserver(observer_);
    setAlertPresenter(nullptr);
    Clock::shared().setScale(1.0);
  }

  // A loaded service pane that records its completion calls.
  std::unique_ptr<KorimoPreferences> pane(const std::optional<json>& options) {
    // The call is recorded before the hook runs, so a hook already finds it in completions_.
    // Calling an empty std::function throws, hence the test for one.
    auto made = preferencesController(korimoClassName, options, [this](const std::optional<json>& settings) {
      completions_.push_back(settings);
      if (onCompletion_) onCompletion_();
    });
    auto* korimo = dynamic_cast<KorimoPreferences*>(made.get());
    EXPECT_NE(korimo, nullptr);
    if (!korimo) return nullptr;
    // Ownership moves only after the cast has succeeded; on the early return above, made still
    // owns the controller and deletes it.
    made.release();
    std::unique_ptr<KorimoPreferences> owned(korimo);
    EXPECT_EQ(owned->view(), owned.get());
    EXPECT_TRUE(owned->viewIsLoaded());
    return owned;
  }
  static void setName(KorimoPreferences& p, const std::string& name) {
    p.connectionName->setText(QString::fromStdString(name));
  }
  static std::string name(KorimoPreferences& p) { return p.connectionName->text().toStdString(); }
  // Lets the main queue run what was queued so far.
  static void settle() {
    // The condition is never true, so the queue is served for the full 100 ms and the result is of
    // no interest. Tests call this before checking a count, so that a late or surplus notification
    // would show up.
    test::pumpUntil([] { return false; }, std::chrono::milliseconds(100));
  }
  static void logInWithFixedKeys() {
    // The shared credentials are written under availableBucketsLock. The expiry is taken from the
    // same Clock that the tests rescale, and lies an hour ahead so that the keys are not due for
    // renewal.
    synchronizedOn(availableBucketsLock(), [] {
      auto& c = sharedCredentials();
      c.AccessKeyId = "S3RVER";
      c.SecretAccessKey = "S3RVER";
      c.Expires = Clock::shared().now() + std::chrono::hours(1);
    });
  }

  std::shared_ptr<test::ScriptedPresenter> presenter_;
  NotificationCenter::ObserverId observer_ = 0;
  // Counts from SetUp on and is not reset within a test, so the expected values are running
  // totals, such as 2 after one mount and 4 after the next.
  std::atomic<int> posted_{0};
  // An entry without a value means that the action ended because the name was refused; otherwise
  // it holds the connection's options.
  std::vector<std::optional<json>> completions_;
  // Runs inside the pane's completion call, so it sees the state at that very moment and may even
  // delete the pane.
  std::function<void()> onCompletion_;
};

// The limit is 127 bytes of UTF-8. The empty name passes this rule; validateSettings refuses it
// separately, with a message of its own.
TEST_F(SettingsPaneTest, NameRule) {
  // With one more character both long cases have 64 characters, yet 126 + 1 = 127 bytes is
  // accepted and 126 + 2 = 128 is refused. This shows that bytes are counted, not characters.
  std::string e126;
  for (int i = 0; i < 63; ++i) e126 += "\xC3\xA9";  // 63 × é, 2 bytes each
  struct Case {
    // A std::string rather than a char pointer, because one case holds a NUL byte in the middle;
    // its explicit length of 5 keeps the x after the NUL.
    std::string name;
    bool valid;
  } cases[] = {
      {"", true},
      {"Photos", true},
      {"Caf\xC3\xA9 & co", true},
      {std::string(127, 'a'), true},
      {std::string(128, 'a'), false},
      {e126 + "a", true},          // 127 bytes
      {e126 + "\xC3\xA9", false},  // 64 × é: 128 bytes
      {"a/b", false},
      {"a\nb", false},
      {"a\rb", false},
      {"tab\there", false},
      {std::string("nul\0x", 5), false},
      {"del\x7F", false},
      {"c1\xC2\x85", false},           // U+0085
      {"ls\xE2\x80\xA8", false},       // U+2028
      {"ps\xE2\x80\xA9", false},       // U+2029
      {"bad\xFF utf8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FSPluginPreferencesController::isValidConnectionName(c.name), c.valid)
        << '"' << c.name << "\" (" << c.name.size() << " bytes)";
  }
}

TEST_F(SettingsPaneTest, PaneIsFilledOnceFromTheSavedConnection) {
  // For this class name the factory returns null instead of a pane.
  EXPECT_EQ(preferencesController("baseConnection", remote("/x"), {}), nullptr);

  auto p = pane(remote("/photos"));
  EXPECT_EQ(p->objectName(), QStringLiteral("KorimoPreferences"));
  for (const char* outlet : {"mount", "icon", "captionLabel", "nameLabel", "remotePathLabel", "connectionName",
                             "remotePath"}) {
    EXPECT_NE(p->findChild<QWidget*>(QString::fromLatin1(outlet)), nullptr) << outlet;
  }
  EXPECT_FALSE(p->isPlainPane());
  EXPECT_FALSE(p->isNewConnection());
  EXPECT_EQ(&p->connectionClass(), &korimoConnectionClass());
  // No saved label: empty name showing the placeholder; the bucket path.
  EXPECT_EQ(name(*p), "");
  EXPECT_EQ(p->connectionName->placeholderText().toStdString(), L("new-connection-label"));
  EXPECT_EQ(p->remotePath->text(), QStringLiteral("/photos"));
  EXPECT_TRUE(p->remotePath->isReadOnly());
  // A bucket name wider than the field shows its start.
  const QString longName = QStringLiteral("/korimo--cloud-7156a3c0-5a8e-4d1c-9f2b-2f1e6c0b9a77");
  auto wide = pane(remote(longName.toStdString()));
  // The field is made far narrower than the text, so only a part of the name fits.
  wide->remotePath->resize(80, wide->remotePath->height());
  EXPECT_EQ(wide->remotePath->text(), longName);
  // QLineEdit::setText leaves the cursor at the end, which would scroll a long name to its tail.
  // The pane therefore has to move the cursor back after setting the text.
  EXPECT_EQ(wide->remotePath->cursorPosition(), 0) << "the start is shown";
  EXPECT_EQ(wide->remotePath->toolTip(), longName);
  EXPECT_EQ(p->nameLabel->text().toStdString(), L("s3_name_label"));
  EXPECT_EQ(p->remotePathLabel->text().toStdString(), L("s3_bucket_label"));
  EXPECT_EQ(p->captionLabel->text().toStdString(), L("korimo_description"));
  EXPECT_EQ(p->mount->text().toStdString(), L("Mount"));
  EXPECT_TRUE(p->mount->isEnabled());

  // A saved label shows; a second awakeFromNib changes nothing.
  ConnectionSettings::setConnectionLabel("Holiday photos", remote("/photos"), korimoClassName);
  auto labelled = pane(remote("/photos"));
  EXPECT_EQ(name(*labelled), "Holiday photos");
  setName(*labelled, "typed");
  // Filling the fields again would replace the typed text with the saved label and lose the user's
  // edit.
  labelled->awakeFromNib();
  EXPECT_EQ(name(*labelled), "typed");
}

// validateSettings has three outcomes: a refused name gives a message and changes nothing, an
// unchanged name is announced without being stored, and a changed name is stored and announced.
TEST_F(SettingsPaneTest, ValidationChecksTheNameAndSavesOnlyAChange) {
  const json options = remote("/photos");
  const std::string cafe = "Caf\xC3\xA9";          // precomposed é
  const std::string cafeNfd = "Cafe\xCC\x81";      // e + combining acute
  ConnectionSettings::setConnectionLabel(cafe, options, korimoClassName);
  auto p = pane(options);
  ASSERT_EQ(name(*p), cafe);

  struct Refused {
    std::string name;
    const char* message;
  } refused[] = {
      {"", "s3_empty_connection_name"},
      {"a/b", "add-bad-connection-name"},
      {std::string(128, 'a'), "add-bad-connection-name"},
  };
  for (const auto& c : refused) {
    setName(*p, c.name);
    auto v = p->validateSettings();
    EXPECT_FALSE(v.valid) << c.name;
    EXPECT_EQ(v.message, std::optional<std::string>(L(c.message))) << c.name;
  }
  // Notifications may still be queued, so a count of zero means something only after the queue has
  // run.
  settle();
  EXPECT_EQ(posted_.load(), 0);
  EXPECT_EQ(ConnectionSettings::connectionLabel(options, korimoClassName), cafe);

  // Unchanged, also in its decomposed form: nothing stored, still announced.
  for (const std::string& same : {cafe, cafeNfd}) {
    setName(*p, same);
    // Names are compared regardless of Unicode composition: the 5 bytes of the precomposed form
    // and the 6 bytes of the decomposed one count as the same name.
    EXPECT_FALSE(p->isNameChanged());
    auto v = p->validateSettings();
    EXPECT_TRUE(v.valid);
    EXPECT_FALSE(v.message);
  }
  settle();
  EXPECT_EQ(posted_.load(), 2);
  // The comparison is by bytes, so it also proves that the decomposed spelling did not overwrite
  // the stored one.
  EXPECT_EQ(ConnectionSettings::connectionLabel(options, korimoClassName), cafe);

  setName(*p, "Holiday");
  EXPECT_TRUE(p->isNameChanged());
  EXPECT_TRUE(p->validateSettings().valid);
  // Read before settle(): the label is already stored when validateSettings returns.
  EXPECT_EQ(ConnectionSettings::connectionLabel(options, korimoClassName), std::optional<std::string>("Holiday"));
  settle();
  EXPECT_EQ(posted_.load(), 3);
}

// Without options there is no connection to save a label for or to mount. A valid name therefore
// causes no completion call, and only a refused one is reported, as a completion without settings.
TEST_F(SettingsPaneTest, NewConnectionOnlyChecksTheName) {
  auto p = pane(std::nullopt);
  EXPECT_TRUE(p->isNewConnection());
  EXPECT_EQ(p->mount->text().toStdString(), L("Mount"));
  setName(*p, "Fresh");
  EXPECT_TRUE(p->validateSettings().valid);
  p->mount->click();  // valid: nothing to mount, nothing to report
  EXPECT_TRUE(completions_.empty());
  EXPECT_TRUE(p->mount->isEnabled());
  setName(*p, "");
  p->mount->click();
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_FALSE(completions_[0].has_value());
  settle();
  EXPECT_EQ(posted_.load(), 0);
  EXPECT_TRUE(ConnectionSettings::isEmpty());  // no record was made
}

TEST_F(SettingsPaneTest, MountWithAnEmptyNameReportsNothingAndMountsNothing) {
  const json options = remote("/photos");
  auto p = pane(options);
  setName(*p, "");
  p->mount->click();
  // Validation runs inside the click, before the button turns busy, so a refused name leaves the
  // button enabled and its title unchanged.
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_FALSE(completions_[0].has_value());
  EXPECT_TRUE(p->mount->isEnabled());
  EXPECT_EQ(p->mount->text().toStdString(), L("Mount"));
  // Gives a check started by mistake time to show an alert or a notification before the checks
  // below.
  settle();
  EXPECT_FALSE(korimoConnectionClass().isMounted(options));
  EXPECT_TRUE(presenter_->asked().empty());
  EXPECT_EQ(posted_.load(), 0);
}

// At ten times the speed, the button's 3 s hold passes in 0.3 s. A cancelled check ends silently:
// no alert, no mount, and no completion beyond the two made during the click.
TEST_F(SettingsPaneTest, LoggedOutMountShowsNoAlertAndFreesTheButtonAfterItsHold) {
  // No stored secret key: the remote check answers the cancel error.
  Clock::shared().setScale(10.0);
  const json options = remote("/photos");
  auto p = pane(options);
  setName(*p, "Photos");
  std::vector<std::optional<std::string>> labelsSeen;
  // Reads the label during each completion call, since a look after the click could not tell which
  // came first.
  onCompletion_ = [&] { labelsSeen.push_back(ConnectionSettings::connectionLabel(options, korimoClassName)); };
  p->mount->click();
  // Label stored before the completions, both with the options, before the
  // remote check ends.
  ASSERT_EQ(completions_.size(), 2u);
  for (const auto& c : completions_) EXPECT_EQ(c, std::optional<json>(options));
  for (const auto& l : labelsSeen) EXPECT_EQ(l, std::optional<std::string>("Photos"));
  EXPECT_FALSE(p->mount->isEnabled());

  ASSERT_TRUE(test::pumpUntil([&] { return p->mount->isEnabled(); }));
  settle();
  EXPECT_TRUE(presenter_->asked().empty());
  EXPECT_EQ(posted_.load(), 2);  // the validation's and the action's
  EXPECT_EQ(p->mount->text().toStdString(), L("Mount"));
  EXPECT_FALSE(korimoConnectionClass().isMounted(options));
  EXPECT_EQ(completions_.size(), 2u);
}

TEST_F(SettingsPaneTest, FailingRemoteCheckAlertsWhileTheWindowStaysResponsive) {
  KORIMO_REQUIRE_TEST_SERVICE();
  ASSERT_TRUE(TestService::shared().reset());
  // Without keys the check would end with the cancel error, which shows no alert, and the failure
  // expected here would not appear.
  logInWithFixedKeys();
  ASSERT_TRUE(TestService::shared().setKnob("slowMs", {{"s3", 1500}}));
  // The 3 s hold of the button passes in 30 ms: what keeps it disabled
  // afterwards is the check still running.
  Clock::shared().setScale(100.0);
  const json options = remote("/missing-bucket");
  auto p = pane(options);
  setName(*p, "Missing");

  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(20);
  p->mount->click();
  ASSERT_EQ(completions_.size(), 2u);
  // The click returned before the slow check answered, and the GUI thread
  // keeps serving its timer meanwhile.
  EXPECT_TRUE(presenter_->asked().empty());
  // Ten ticks of 20 ms take about 200 ms: well past the 30 ms hold, and well short of the 1500 ms
  // the service waits. The button can then be disabled only because of the check.
  ASSERT_TRUE(test::pumpUntil([&] { return ticks >= 10; }));
  EXPECT_TRUE(presenter_->asked().empty());
  EXPECT_FALSE(p->mount->isEnabled());

  ASSERT_TRUE(test::pumpUntil([&] { return p->mount->isEnabled(); }));
  ASSERT_EQ(presenter_->asked().size(), 1u);
  EXPECT_EQ(presenter_->asked()[0].message, L("MountError"));
  EXPECT_EQ(presenter_->asked()[0].buttons, RDLAnswer::ok);
  EXPECT_FALSE(presenter_->asked()[0].detail.empty());
  EXPECT_EQ(p->mount->text().toStdString(), L("Mount"));
  settle();
  // A failed check is announced like a successful one: one notification from the validation and
  // one from the action's end.
  EXPECT_EQ(posted_.load(), 2);
}

TEST_F(SettingsPaneTest, PaneDeletedByTheHostIsSkippedButTheChangeIsAnnounced) {
  const json options = remote("/photos");
  // Deleted after the click, while the check runs.
  auto p = pane(options);
  setName(*p, "Photos");
  p->mount->click();
  // The check is still running and outlives the pane, so its end must not touch the pane. The
  // second notification shows that it did finish.
  p.reset();
  ASSERT_TRUE(test::pumpUntil([&] { return posted_.load() == 2; }));

  // Deleted from inside the first completion call (the host shows a new
  // pane): the action still completes twice and still checks and announces.
  p = pane(options);
  setName(*p, "Photos");
  completions_.clear();
  // The first completion call destroys the pane while its click is still being handled; in the
  // second call p is already null and reset() does nothing.
  onCompletion_ = [&] { p.reset(); };
  p->mount->click();
  // The second call arrives although the pane is gone, so nothing after the first completion call
  // may rely on the pane's members.
  EXPECT_EQ(completions_.size(), 2u);
  EXPECT_EQ(p, nullptr);
  ASSERT_TRUE(test::pumpUntil([&] { return posted_.load() == 4; }));
  EXPECT_TRUE(presenter_->asked().empty());
}

// ---- a real mount and unmount through the pane ---------------------------------

class SettingsPaneMountTest : public SettingsPaneTest {
 protected:
  // The base SetUp runs first because TearDown also runs after a skip or a failed assertion here,
  // and it needs the observer to be registered. Either of these also keeps the test body from
  // running.
  void SetUp() override {
    SettingsPaneTest::SetUp();
    KORIMO_REQUIRE_TEST_SERVICE();
    if (auto why = test::whyMountsUnavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(TestService::shared().reset());
    ASSERT_TRUE(TestService::shared().addAccount("pane@example.org", "pane-pw"));
    ASSERT_TRUE(account::login("pane@example.org", "pane-pw"));
    ASSERT_TRUE(TestService::shared().createBucket("vol"));
    Clock::shared().setScale(5.0);
    server_ = std::make_shared<RecordingSyncServer>();
    VQFSyncServer::setSharedInstance(server_);
    standardUserDefaults().setBool(false, forceHVDMountKey);
    baseConnectionClass().classSetup();
    setOsxfuseUsable(true);
  }

  test::RecordingShell shell_;
  // Members are destroyed in reverse order, so the mounts are cleaned up while shell_ still
  // exists.
  test::MountCleanup cleanup_;
  std::shared_ptr<RecordingSyncServer> server_;
};

TEST_F(SettingsPaneMountTest, MountsAndUnmountsTheBucket) {
  const json options = remote("/vol");
  synchronizedOn(bucketSettingsLock(), [&] { savedBucketSettings().push_back(options); });
  ConnectionSettings::setConnectionLabel("Volume", options, korimoClassName);
  auto p = pane(options);
  ASSERT_EQ(name(*p), "Volume");
  p->mount->click();
  EXPECT_FALSE(p->mount->isEnabled());
  ASSERT_TRUE(test::pumpUntil([&] { return p->mount->isEnabled(); }, std::chrono::seconds(60)));
  auto connection = korimoConnectionClass().connectionForOptions(options, false);
  ASSERT_TRUE(connection);
  // Registered before the next assertions, since each of them can leave the test early with the
  // volume still mounted.
  cleanup_.add(connection);
  // The streamed detail is evaluated only if the assertion fails, which means that there is at
  // least one alert to index.
  ASSERT_TRUE(presenter_->asked().empty()) << presenter_->asked()[0].detail;
  ASSERT_TRUE(korimoConnectionClass().isMounted(options));
  auto mountPath = connection->mountPath();
  ASSERT_TRUE(mountPath);
  // Asks the platform as well, so the test does not rest on the connection's own idea of being
  // mounted.
  EXPECT_TRUE(platform::isMountPoint(*mountPath));
  EXPECT_EQ(p->mount->text().toStdString(), L("Unmount"));
  EXPECT_EQ(name(*p), "Volume");
  EXPECT_EQ(p->remotePath->text(), QStringLiteral("/vol"));
  EXPECT_EQ(completions_.size(), 2u);

  p->mount->click();
  EXPECT_FALSE(p->mount->isEnabled());
  // Unmounting makes one completion call, during the click, where mounting made two: 2 + 1 = 3.
  EXPECT_EQ(completions_.size(), 3u);
  EXPECT_EQ(completions_.back(), std::optional<json>(options));
  ASSERT_TRUE(test::pumpUntil([&] { return p->mount->isEnabled(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(korimoConnectionClass().isMounted(options));
  // An unmount through the pane must also leave automatic mounting off for this connection.
  EXPECT_FALSE(ConnectionSettings::connectionAutoMount(options, korimoClassName));
  EXPECT_EQ(p->mount->text().toStdString(), L("Mount"));
  EXPECT_TRUE(presenter_->asked().empty());
}

}  // namespace
}  // namespace korimo

namespace korimo {
namespace {

// The busy state belongs to the connection's options and not to a pane, so it can be queried
// without one and holds for every pane of that connection. The slow service keeps the check
// running long enough to remove the connection in the middle of it.
TEST_F(SettingsPaneMountTest, AConnectionRemovedWhileItsCheckRunsIsNotMounted) {
  const json options = remote("/vol");
  synchronizedOn(bucketSettingsLock(), [&] { savedBucketSettings().push_back(options); });
  ConnectionSettings::setConnectionLabel("Volume", options, korimoClassName);
  ASSERT_TRUE(TestService::shared().setKnob("slowMs", {{"s3", 1500}}));
  auto p = pane(options);
  p->mount->click();
  EXPECT_TRUE(FSPluginPreferencesController::isWorking(options));
  // A second pane of the same connection (the host rebuilt it) cannot
  // start the work again.
  auto again = pane(options);
  EXPECT_FALSE(again->mount->isEnabled());
  // The user deletes the connection while the check runs.
  korimoConnectionClass().removeConnection(options);
  // Waits on the connection's state instead of a button, as the end of the work is what matters
  // here.
  ASSERT_TRUE(test::pumpUntil([&] { return !FSPluginPreferencesController::isWorking(options); },
                              std::chrono::seconds(60)));
  EXPECT_FALSE(korimoConnectionClass().isMounted(options));
  // Looks at the whole list too, so a mount left behind under other options would also be noticed.
  EXPECT_TRUE(korimoConnectionClass().mountedConnections().empty());
  EXPECT_TRUE(presenter_->asked().empty());
  // Brings the second pane's button up to date with the finished work before it is checked.
  again->updateMountButton();
  EXPECT_TRUE(again->mount->isEnabled());
}

}  // namespace
}  // namespace korimo

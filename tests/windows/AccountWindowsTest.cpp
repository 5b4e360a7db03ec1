// The login and sign-up windows, off screen: the enable rules of their
// buttons, Return handling, and whole flows against the local test service
// (credentials in the real secret store, scripts/with-session-bus.sh).
#include <gtest/gtest.h>

#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/AppTestSupport.h"
#include "engine/ConnectionSettings.h"
#include "backend/AccountApi.h"
#include "backend/AccountSettings.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "foundation/Constants.h"
#include "foundation/Localizer.h"
#include "foundation/NotificationCenter.h"
#include "foundation/StderrCapture.h"
#include "support/ClosedPort.h"
#include "foundation/UserDefaults.h"
#include "platform/http/ServiceLink.h"
#include "platform/keychain/SecretStore.h"
#include "support/TestService.h"
#include "windows/AccountFlow.h"
#include "windows/LoginWindow.h"
#include "windows/MyTextView.h"
#include "windows/SignupWindow.h"
#include "windows/VerificationPrompt.h"

namespace korimo {
namespace {

using test::TestService;

// Finds a descendant by object name and type. A missing one is recorded as a failure and null is
// returned, so the caller goes on: one that uses the pointer at once relies on the name being
// right, and the label test asserts on it first.
template <typename T>
T* child(QWidget* window, const char* name) {
  T* found = window->findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// Clears the field first, as a window may come prefilled from the stored account, then sends key
// events, so the window reacts as it does to a user. An empty text just leaves the field empty.
void type(QWidget* window, const char* name, const std::string& text) {
  auto* edit = child<QLineEdit>(window, name);
  edit->clear();
  QTest::keyClicks(edit, QString::fromStdString(text));
}

// Keeps the windows from the desktop and the network check: alerts go to a scripted presenter that
// answers ok, and the internet check says yes unless a test replaces it. posted_ counts the change
// notifications, which the tests read as the sign of a completed login: 2 after two logins, 0
// after refused ones.
class AccountWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::testApplication();
    presenter_ = std::make_shared<test::ScriptedPresenter>(std::vector<RDLAnswer>{RDLAnswer::ok});
    setAlertPresenter(presenter_);
    setAccountInternetCheckForTesting([] { return true; });
    observer_ = NotificationCenter::defaultCenter().addObserver(
        attachedPluginsDidChangeNotification, nullptr, [this](const Notification&) { ++posted_; });
  }
  void TearDown() override {
    // The observer's callback holds this fixture, so it has to go before the fixture does.
    NotificationCenter::defaultCenter().removeObserver(observer_);
    setAccountInternetCheckForTesting({});
    setAlertPresenter(nullptr);
    // Only some tests set the hooks and the prompt, but both are process-wide, so they are cleared
    // after each test.
    setKorimoShellHooks({});
    account::setVerificationPrompt(nullptr);
  }
  void requireService() {
    if (!TestService::shared().available())
      GTEST_SKIP() << "test service unavailable: " << TestService::shared().whyUnavailable();
    // Starts from an empty service: accounts or knobs of an earlier test, such as a forced status,
    // would change what the login gets back.
    ASSERT_TRUE(TestService::shared().reset());
    // Listing the keys shows whether the secret store works without writing an entry to it.
    auto probe = platform::SecretStore::keys(credentialsKeychainService);
    if (!probe.ok()) GTEST_SKIP() << "no usable secret store: " << probe.error().localizedDescription();
  }
  // Returns a copy made under the lock, so the checks read one consistent record even if a worker
  // changes the shared one later.
  static KorimoCredentials credentials() {
    return synchronizedOn(availableBucketsLock(), [] { return sharedCredentials(); });
  }
  // Lists the remote paths in stored order with duplicates kept, which lets a test detect a bucket
  // that was added twice. An entry without a path gives an empty string.
  static std::vector<std::string> savedRemotePaths() {
    return synchronizedOn(bucketSettingsLock(), [] {
      std::vector<std::string> out;
      for (const auto& e : savedBucketSettings()) out.push_back(e.value(remotePathKey, ""));
      return out;
    });
  }

  std::shared_ptr<test::ScriptedPresenter> presenter_;
  NotificationCenter::ObserverId observer_ = 0;
  // Atomic, so the count holds whichever thread posts the notification.
  std::atomic<int> posted_{0};
};

// The last part of the address may have two or three letters ("io", "com") but not one ("c") or 21
// (the long row). A blank before or after the address is refused, not trimmed.
TEST_F(AccountWindowsTest, LoginButtonFollowsTheEmailPatternAndAPassword) {
  struct Case {
    const char* email;
    const char* password;
    bool enabled;
  } cases[] = {
      {"ann@example.com", "pw", true},   {"ann@example.io", "x", true},
      {"ann@example.com", "", false},    {"ann@example.c", "pw", false},
      {"ann@example", "pw", false},      {"ann@example.com ", "pw", false},
      {" ann@example.com", "pw", false}, {"ann@example.abcdefghijklmnopqrstu", "pw", false},
      {"", "", false},
  };
  LoginWindow window;
  // One window serves all rows, so the button must also turn off again, as it does between the
  // second row (password "x") and the third (no password).
  for (const auto& c : cases) {
    type(&window, "login", c.email);
    type(&window, "pass", c.password);
    EXPECT_EQ(child<QPushButton>(&window, "loginBtn")->isEnabled(), c.enabled)
        << '"' << c.email << "\" / \"" << c.password << '"';
  }
}

// Each refused row departs from the first in one respect. Two empty passwords are equal and still
// refused, while "PW" and "pw " show that the comparison minds case and trailing blanks.
TEST_F(AccountWindowsTest, SignupButtonNeedsEmailPasswordNamesAndEqualPasswords) {
  struct Case {
    const char *first, *last, *email, *pass, *again;
    bool enabled;
  } cases[] = {
      {"Ann", "Lee", "ann@example.com", "pw", "pw", true},
      {" ", " ", "ann@example.com", "pw", "pw", true},  // blanks count as typed
      {"", "Lee", "ann@example.com", "pw", "pw", false},
      {"Ann", "", "ann@example.com", "pw", "pw", false},
      {"Ann", "Lee", "ann@example", "pw", "pw", false},
      {"Ann", "Lee", "ann@example.com", "", "", false},
      {"Ann", "Lee", "ann@example.com", "pw", "PW", false},
      {"Ann", "Lee", "ann@example.com", "pw", "pw ", false},
  };
  SignupWindow window;
  // Checks the state before anything is typed, which the loop below does not cover.
  EXPECT_FALSE(child<QPushButton>(&window, "loginBtn")->isEnabled());
  for (const auto& c : cases) {
    type(&window, "txtFirstName", c.first);
    type(&window, "txtLastName", c.last);
    type(&window, "login", c.email);
    type(&window, "pass", c.pass);
    type(&window, "passAgain", c.again);
    EXPECT_EQ(child<QPushButton>(&window, "loginBtn")->isEnabled(), c.enabled)
        << c.first << '|' << c.last << '|' << c.email << '|' << c.pass << '|' << c.again;
  }
}

// The sign-up form names its fields as the login window does: a label above
// each field, in the login window's alignment, and no field that names
// itself by a placeholder instead.
TEST_F(AccountWindowsTest, SignupLabelsEveryFieldAsTheLoginWindowDoes) {
  LoginWindow login;
  // The expected alignment is read from the login window instead of being fixed here, so the two
  // windows can only change it together.
  const Qt::Alignment loginAlignment = child<QLabel>(&login, "loginLabel")->alignment();
  for (QLineEdit* edit : login.findChildren<QLineEdit*>()) {
    EXPECT_TRUE(edit->placeholderText().isEmpty()) << edit->objectName().toStdString();
  }

  SignupWindow signup;
  signup.show();
  // The positions compared below are settled only once the window is shown and its layout has run.
  QApplication::processEvents();
  const struct {
    const char *field, *label, *textKey;
  } fields[] = {
      {"txtFirstName", "firstNameLabel", "signup-first-name"}, {"txtLastName", "lastNameLabel", "signup-last-name"},
      {"login", "loginLabel", "user_login"},                   {"pass", "passLabel", "user_password"},
      {"passAgain", "passAgainLabel", "signup-password-again"},
  };
  // Holds the top of the previous field. Starting at -1 lets the first label sit at 0.
  int below = -1;
  for (const auto& f : fields) {
    auto* edit = child<QLineEdit>(&signup, f.field);
    auto* label = child<QLabel>(&signup, f.label);
    ASSERT_TRUE(edit && label);
    EXPECT_TRUE(edit->placeholderText().isEmpty()) << f.field << ": named by its label, not a placeholder";
    EXPECT_EQ(label->text().toStdString(), Localizer::localizedStringForKey(f.textKey)) << f.label;
    // The buddy is the field that Qt focuses for the label's shortcut key, so a label tied to the
    // wrong field would fail here even when it looks right.
    EXPECT_EQ(label->buddy(), edit) << f.label;
    EXPECT_EQ(label->alignment(), loginAlignment) << f.label;
    // Top to bottom: label, its field, the next label.
    const int labelTop = label->mapTo(&signup, QPoint()).y();
    const int fieldTop = edit->mapTo(&signup, QPoint()).y();
    EXPECT_GT(labelTop, below) << f.label;
    // The + 1 allows the label to end exactly where the field begins: a label at 10 with height 20
    // passes with its field at 30 and fails at 29.
    EXPECT_LT(labelTop + label->height(), fieldTop + 1) << f.label << " sits above " << f.field;
    below = fieldTop;
  }
  // Guards the table itself: a field added to the window without a row here would otherwise go
  // unchecked.
  EXPECT_EQ(signup.findChildren<QLineEdit*>().size(), std::size(fields)) << "every field is in the table";
}

TEST_F(AccountWindowsTest, ReturnMovesBetweenFieldsAndPressesOnlyAnEnabledButton) {
  std::atomic<int> checks{0};
  // The count stands for presses of the button, since a started login asks this check first.
  // Answering false also keeps the test independent of the service.
  setAccountInternetCheckForTesting([&] {
    ++checks;
    return false;  // stops the login before anything is sent
  });
  LoginWindow window;
  window.show();
  window.activateWindow();
  // Only a widget in the active window can have the keyboard focus, so the hasFocus() checks
  // depend on this wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  auto* login = child<QLineEdit>(&window, "login");
  auto* pass = child<QLineEdit>(&window, "pass");
  // Both fields may be prefilled from a stored account, and the first steps need them empty and
  // the button disabled.
  login->clear();
  pass->clear();
  login->setFocus();

  QTest::keyClick(login, Qt::Key_Return);  // empty fields: still moves on
  EXPECT_TRUE(pass->hasFocus());
  QTest::keyClick(pass, Qt::Key_Return);  // button disabled: back to the e-mail
  EXPECT_TRUE(login->hasFocus());
  EXPECT_EQ(checks.load(), 0);
  EXPECT_EQ(login->text(), QString());  // no line break inserted

  type(&window, "login", "ann@example.com");
  type(&window, "pass", "pw");
  pass->setFocus();
  QTest::keyClick(pass, Qt::Key_Return);
  // No events are pumped in between, so this also shows that the check runs within the key press
  // itself.
  EXPECT_EQ(checks.load(), 1);  // the button was pressed
  // The login that was stopped leaves the window ready for another try.
  EXPECT_TRUE(child<QPushButton>(&window, "loginBtn")->isEnabled());

  // In the sign-up window Return in a name field does nothing.
  SignupWindow signup;
  signup.show();
  signup.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&signup));
  auto* first = child<QLineEdit>(&signup, "txtFirstName");
  first->setFocus();
  QTest::keyClick(first, Qt::Key_Return);
  EXPECT_TRUE(first->hasFocus());
  auto* email = child<QLineEdit>(&signup, "login");
  email->setFocus();
  QTest::keyClick(email, Qt::Key_Return);
  // In the e-mail field Return moves on as in the login window, even though the form is not filled
  // in.
  EXPECT_TRUE(child<QLineEdit>(&signup, "pass")->hasFocus());
}

TEST_F(AccountWindowsTest, OutsideTextIsShownAsPlainText) {
  const std::string domain = serviceDomain();
  // The quote and the angle bracket would end the link target if the domain were put into the
  // markup unescaped, and the rest would become bold text and a second link.
  setServiceDomain("evil.example\"><b>bold</b><a href=\"x");
  LoginWindow window;
  // The window takes the domain while it is constructed, so it can be restored here, before a
  // failing check could leave it set for later tests.
  setServiceDomain(domain);
  // Reads the document back as HTML: the tags may appear only as escaped characters, not as
  // elements.
  const QString reset = child<MyTextView>(&window, "passwordReset")->toHtml();
  EXPECT_EQ(reset.indexOf(QStringLiteral("<b>")), -1) << reset.toStdString();
  EXPECT_NE(reset.indexOf(QStringLiteral("&lt;b&gt;")), -1) << reset.toStdString();
  // The whole domain stayed inside the link target: the visible line is ours.
  EXPECT_EQ(child<MyTextView>(&window, "passwordReset")->toPlainText(),
            QStringLiteral("Forgot your password? Reset password"));
  // Qt takes a single ampersand in a button title as the mark of a shortcut key; two of them show
  // one.
  EXPECT_EQ(plainButtonTitle("Save & go"), QStringLiteral("Save && go"));
}

TEST_F(AccountWindowsTest, LoginSucceedsAddsTheAccountBucketsOnceAndCloses) {
  requireService();
  ASSERT_TRUE(TestService::shared().addAccount("ann@example.com", "right pw"));
  // The second round logs the same account in again over the settings the first one left, which is
  // where duplicates would arise.
  for (int round = 0; round < 2; ++round) {
    LoginWindow window;
    window.show();
    type(&window, "login", "ann@example.com");
    type(&window, "pass", "right pw");
    child<QPushButton>(&window, "loginBtn")->click();
    // Checked straight after the click with no events in between: the window turns busy and blocks
    // its button before the worker can answer, so a second click cannot start another login.
    EXPECT_TRUE(window.isBusy());
    EXPECT_FALSE(child<QPushButton>(&window, "loginBtn")->isEnabled());
    // The GUI thread keeps serving events while the worker logs in.
    ASSERT_TRUE(test::pumpUntil([&] { return !window.isVisible(); })) << "round " << round;
    // A cancelled window is hidden too; only the result tells a completed login from that.
    EXPECT_EQ(window.result(), QDialog::Accepted);
  }
  // One notification for each login, also for the second, which adds no connection.
  EXPECT_EQ(posted_.load(), 2);
  EXPECT_TRUE(presenter_->asked().empty());
  EXPECT_EQ(credentials().Email, std::optional<std::string>("ann@example.com"));
  EXPECT_TRUE(credentials().AccessKeyId.has_value());

  // The special buckets became saved connections, and the second login added
  // none again.
  auto paths = savedRemotePaths();
  ASSERT_FALSE(paths.empty());
  std::set<std::string> unique(paths.begin(), paths.end());
  // A set drops duplicates, so equal sizes mean that no path occurs twice. Two entries for the
  // same bucket would give 1 against 2.
  EXPECT_EQ(unique.size(), paths.size());
  auto buckets = synchronizedOn(availableBucketsLock(), [] { return availableBuckets(); });
  // With duplicates ruled out above, equal counts mean one saved connection for each available
  // bucket.
  EXPECT_EQ(paths.size(), buckets.size());
  for (const auto& b : buckets) {
    // Label and automatic mounting are looked up by the connection's options, so these are built
    // as the saved ones are, with a slash before the bucket name.
    ConnectionOptions options = {{remotePathKey, "/" + b}};
    EXPECT_EQ(ConnectionSettings::connectionLabel(options, korimoClassName),
              std::optional<std::string>(korimoConnectionClass().bucketDisplayName(b)));
    // A bucket is expected to mount automatically exactly when its display name differs from its
    // raw name, which is how the special buckets are told apart here.
    EXPECT_EQ(ConnectionSettings::connectionAutoMount(options, korimoClassName),
              korimoConnectionClass().bucketDisplayName(b) != b);
  }

  // A new window is prefilled from the stored record and ready at once.
  LoginWindow again;
  EXPECT_EQ(child<QLineEdit>(&again, "login")->text(), QStringLiteral("ann@example.com"));
  EXPECT_EQ(child<QLineEdit>(&again, "pass")->text(), QStringLiteral("right pw"));
  // Nothing was typed: the prefilled fields must go through the same enable rule as typed ones.
  EXPECT_TRUE(child<QPushButton>(&again, "loginBtn")->isEnabled());
}

// Covers a wrong password for a known account and an unknown address with a password that belongs
// to another account. Both must end in the same alert title and leave the window open.
TEST_F(AccountWindowsTest, RefusedLoginShowsTheErrorAndReturnsToEditing) {
  requireService();
  ASSERT_TRUE(TestService::shared().addAccount("ann@example.com", "right pw"));
  struct Case {
    const char* email;
    const char* password;
  } cases[] = {{"ann@example.com", "wrong pw"}, {"nobody@example.com", "right pw"}};
  // Saved connections are process-wide and may come from an earlier test, so the end of this test
  // compares with this copy instead of expecting none.
  const auto savedBefore = savedRemotePaths();
  for (const auto& c : cases) {
    LoginWindow window;
    window.show();
    type(&window, "login", c.email);
    type(&window, "pass", c.password);
    // The presenter keeps the questions of both rows, so each row checks that the count grew by
    // one.
    const size_t before = presenter_->asked().size();
    // Capturing starts before the click and ends only after the window is idle, so what the worker
    // logs in between is included.
    test::StderrCapture log;
    child<QPushButton>(&window, "loginBtn")->click();
    ASSERT_TRUE(test::pumpUntil([&] { return !window.isBusy(); })) << c.email;
    const std::string logged = log.finish();
    ASSERT_EQ(presenter_->asked().size(), before + 1) << c.email;
    auto q = presenter_->asked().back();
    EXPECT_EQ(q.message, Localizer::localizedStringForKey("login-failed-error-label"));
    EXPECT_NE(q.detail.find("Server: " + serviceDomain()), std::string::npos) << "names the server: " << q.detail;
    EXPECT_EQ(q.detail.find(Localizer::localizedStringForKey("account-failure-check")), std::string::npos)
        << "the server answered: nothing to check on the network";
    EXPECT_NE(logged.find("Login failed at " + serviceDomain()), std::string::npos) << logged;
    EXPECT_EQ(logged.find(c.password), std::string::npos) << "never the password";
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(child<QPushButton>(&window, "loginBtn")->isEnabled());
    EXPECT_EQ(child<QPushButton>(&window, "loginBtn")->text().toStdString(),
              Localizer::localizedStringForKey("login_btn"));
    // The typed password stays in its field, so the user can correct it instead of starting over.
    EXPECT_EQ(child<QLineEdit>(&window, "pass")->text(), QString::fromLatin1(c.password));
  }
  EXPECT_EQ(posted_.load(), 0);
  // A refused login must neither announce a change nor alter the saved connections.
  EXPECT_EQ(savedRemotePaths(), savedBefore);
}

// A start whose login with the stored account fails: the login window
// opens with the stored address and says why (the service's own words),
// until the next login is tried; a window opened later says nothing more.
TEST_F(AccountWindowsTest, AFailedStoredLoginIsExplainedInTheLoginWindow) {
  requireService();
  // Address and password are set under one lock, so no reader sees the new address with an old
  // password.
  synchronizedOn(availableBucketsLock(), [] {
    sharedCredentials().Email = "gone@example.com";
    sharedCredentials().Password = "old pw";
  });
  // Fails because requireService() has just cleared the accounts, so the service does not know
  // this address.
  EXPECT_FALSE(korimoConnectionClass().loginWithStoredCredentials());
  {
    // The inner block destroys this window before the later one is made, which then has to do
    // without anything this one held.
    LoginWindow window;
    window.show();
    auto* failure = child<QLabel>(&window, "failure");
    ASSERT_TRUE(failure->isVisible()) << "the reason is shown";
    const std::string text = failure->text().toStdString();
    EXPECT_NE(text.find("cannot be found"), std::string::npos) << text;
    EXPECT_NE(text.find("Server: " + serviceDomain()), std::string::npos) << text;
    EXPECT_EQ(text.find("old pw"), std::string::npos) << "never the password";
    type(&window, "login", "gone@example.com");
    type(&window, "pass", "another pw");
    child<QPushButton>(&window, "loginBtn")->click();
    // Checked before events are pumped: the old reason disappears with the click, not when the
    // answer arrives.
    EXPECT_FALSE(failure->isVisible()) << "a new attempt replaces it";
    ASSERT_TRUE(test::pumpUntil([&] { return !window.isBusy(); }));
  }
  LoginWindow later;
  later.show();
  // The second attempt failed as well, but its failure is not carried over: a window opened
  // afterwards starts without a message.
  EXPECT_FALSE(child<QLabel>(&later, "failure")->isVisible());
}

// A certificate the login refuses says why: made out for another name, or
// signed by no authority this computer trusts.
TEST_F(AccountWindowsTest, ARefusedCertificateSaysWhichFault) {
  requireService();
  const std::string saved = serviceDomain();
  // Copied into a string because the setenv() calls below may invalidate the pointer that getenv()
  // returned.
  const std::string trusted = std::getenv("SSL_CERT_FILE") ? std::getenv("SSL_CERT_FILE") : "";
  const char* systemBundle = "/etc/ssl/certs/ca-certificates.crt";
  // Each row changes one thing: the first keeps the trusted authorities and uses a name the
  // certificate does not cover, the second keeps the name and swaps the authorities. The host
  // tried in the first row is iam.x.korimo.localhost, two labels below the domain, and the message
  // names it without the port.
  struct Case {
    const char* what;
    std::string domain;
    std::string bundle;  // the authorities trusted
    std::string says;
  } cases[] = {
      // The test certificate covers one label below korimo.localhost only.
      {"another name", "x." + saved, trusted, "made out for another name than \"iam.x.korimo.localhost\""},
      {"an unknown authority", saved, systemBundle, "not signed by an authority this computer trusts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A missing bundle could make the login fail for some other reason than the one under test. It
    // is reported by name and the next row still runs.
    if (!std::filesystem::exists(c.bundle)) {
      ADD_FAILURE() << c.bundle << " is missing (package ca-certificates)";
      continue;
    }
    setServiceDomain(c.domain);
    ::setenv("SSL_CERT_FILE", c.bundle.c_str(), 1);
    LoginWindow window;
    window.show();
    type(&window, "login", "ann@example.com");
    type(&window, "pass", "pw");
    const size_t before = presenter_->asked().size();
    child<QPushButton>(&window, "loginBtn")->click();
    // The outcome is stored, not asserted, because a failing ASSERT returns from the test at once
    // and would leave the wrong domain and authorities set for the tests that follow.
    const bool ended = test::pumpUntil([&] { return !window.isBusy(); });
    setServiceDomain(saved);
    ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
    ASSERT_TRUE(ended);
    ASSERT_EQ(presenter_->asked().size(), before + 1);
    const std::string detail = presenter_->asked().back().detail;
    EXPECT_NE(detail.find(c.says), std::string::npos) << detail;
  }
}

// An account host that answers with a redirection: said as such, with the
// server, never as an input/output error.
TEST_F(AccountWindowsTest, ARedirectedLoginSaysSo) {
  requireService();
  // Makes the iam host answer with status 302. The knob stays set until the service is reset,
  // which requireService() does for the next test that uses it.
  ASSERT_TRUE(TestService::shared().setKnob("failStatus", {{"iam", {{"status", 302}, {"html", true}}}}));
  LoginWindow window;
  window.show();
  type(&window, "login", "ann@example.com");
  type(&window, "pass", "pw");
  child<QPushButton>(&window, "loginBtn")->click();
  ASSERT_TRUE(test::pumpUntil([&] { return !window.isBusy(); }));
  ASSERT_FALSE(presenter_->asked().empty());
  const std::string detail = presenter_->asked().back().detail;
  EXPECT_NE(detail.find("redirection (HTTP 302)"), std::string::npos) << detail;
  // The host that answered is named in full, iam included, while a refused login names the service
  // domain alone.
  EXPECT_NE(detail.find("Server: iam." + serviceDomain()), std::string::npos) << detail;
  EXPECT_EQ(detail.find("Input/output error"), std::string::npos) << detail;
}

// A server that does not answer at all: the system's text, the server's
// name, and what to check; a refusal by the server (above) names the server
// without the hint.
TEST_F(AccountWindowsTest, AServerOutOfReachSaysWhatToCheck) {
  const std::string saved = serviceDomain();
  // Nothing listens on this port, so the connection is refused at once and the test does not have
  // to wait for a timeout. It also needs no running service.
  const std::string nowhere = "korimo.localhost:" + std::to_string(test::closedLoopbackPort());
  setServiceDomain(nowhere);
  LoginWindow window;
  window.show();
  type(&window, "login", "ann@example.com");
  type(&window, "pass", "pw");
  child<QPushButton>(&window, "loginBtn")->click();
  const bool ended = test::pumpUntil([&] { return !window.isBusy(); });
  // Restored before the assertions, since a failing one would leave the unreachable domain in
  // place.
  setServiceDomain(saved);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(presenter_->asked().empty());
  const std::string detail = presenter_->asked().back().detail;
  // The system's text has to come first in the detail; the server and the hint follow it.
  EXPECT_EQ(detail.rfind("Could not connect to the server.", 0), 0u) << detail;
  EXPECT_NE(detail.find("Server: iam." + nowhere), std::string::npos) << "the host tried: " << detail;
  EXPECT_NE(detail.find(Localizer::localizedStringForKey("account-failure-check")), std::string::npos) << detail;
}

// Adds what a sign-up needs to the login fixture: a running service that knows the invitation
// token, the real code dialog, and a timer that answers this dialog in the user's place. The base
// TearDown() takes the dialog away again.
class SignupWindowFlowTest : public AccountWindowsTest {
 protected:
  void SetUp() override {
    AccountWindowsTest::SetUp();
    requireService();
    // The skip in requireService() leaves only that function, so SetUp() has to stop here itself
    // before it uses the service.
    if (IsSkipped()) return;
    // The invitation goes where the service domain says, as in a run
    // against the local service: no address of its own is stored.
    standardUserDefaults().removeObjectForKey(invitationServiceBaseURLKey);
    // The service is told the token the application holds, so both sides agree without a copy of
    // it in the test. The token has to be present, as the optional is dereferenced unchecked.
    ASSERT_TRUE(TestService::shared().setKnob("invitationToken", *invitationAccessToken()));
    installVerificationPrompt();
  }
  // The ampersand in the first name and the blank in the password are characters that have to be
  // encoded on their way to the service, so a sign-up that ends well shows that they arrive
  // intact.
  void fill(SignupWindow& window, const std::string& email) {
    type(&window, "txtFirstName", "Ann & Co");
    type(&window, "txtLastName", "Lee");
    type(&window, "login", email);
    type(&window, "pass", "pw 1");
    type(&window, "passAgain", "pw 1");
  }
  // Answers the verification dialogs on the GUI thread with `entries` in turn.
  void answerPrompts(std::vector<QString> entries) {
    // The timer belongs to owner_, a member of the fixture, so it ends with the fixture whose
    // counter its callback updates.
    auto* timer = new QTimer(&owner_);
    // Shared, because the callback cannot change what it captured by value but has to take one
    // entry off at each answer.
    auto remaining = std::make_shared<std::vector<QString>>(std::move(entries));
    QObject::connect(timer, &QTimer::timeout, [this, remaining] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QInputDialog*>(w);
        // Looks for the code dialog by its object name, so other windows and a dialog that is
        // already hidden are left alone.
        if (!dialog || !dialog->isVisible() || dialog->objectName() != "verificationCodeDialog") continue;
        // With no entries left the dialog is cancelled. An empty list therefore cancels the first
        // question, and an unexpected extra question ends the sign-up instead of blocking the
        // test.
        if (remaining->empty()) {
          dialog->reject();
        } else {
          // Counts answered questions only, not cancelled ones.
          ++promptsSeen_;
          dialog->setTextValue(remaining->front());
          remaining->erase(remaining->begin());
          dialog->accept();
        }
      }
    });
    timer->start(20);
  }
  QObject owner_;
  int promptsSeen_ = 0;
};

TEST_F(SignupWindowFlowTest, SignupAsksForTheCodeOnTheGuiThreadAndEndsLoggedIn) {
  ASSERT_TRUE(TestService::shared().setKnob("verificationNumber", "000042"));
  // "4 2" is not accepted because of its blank, while "42" is accepted for the number 000042, so
  // leading zeros need not be typed.
  answerPrompts({QStringLiteral("4 2"), QStringLiteral("42")});  // the first is asked again
  SignupWindow window;
  window.show();
  fill(window, "new@example.com");
  child<QPushButton>(&window, "loginBtn")->click();
  EXPECT_TRUE(window.isBusy());
  EXPECT_EQ(child<QPushButton>(&window, "loginBtn")->text().toStdString(),
            Localizer::localizedStringForKey("signup_processing"))
      << "a sign-up says so while it runs";
  ASSERT_TRUE(test::pumpUntil([&] { return !window.isVisible(); }));
  EXPECT_EQ(window.result(), QDialog::Accepted);
  // The detail is read only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(presenter_->asked().empty()) << presenter_->asked().front().detail;
  // Two dialogs were answered: the one with the refused entry and the one that followed it.
  EXPECT_EQ(promptsSeen_, 2);
  EXPECT_EQ(posted_.load(), 1);
  EXPECT_EQ(credentials().Email, std::optional<std::string>("new@example.com"));
  EXPECT_TRUE(credentials().AccessKeyId.has_value());
  EXPECT_FALSE(savedRemotePaths().empty());

  // The new account logs in through the login window as well.
  LoginWindow login;
  login.show();
  // Nothing is typed here: the sign-up stored the address and the password, and the login window
  // is prefilled from them.
  ASSERT_TRUE(child<QPushButton>(&login, "loginBtn")->isEnabled());
  child<QPushButton>(&login, "loginBtn")->click();
  ASSERT_TRUE(test::pumpUntil([&] { return !login.isVisible(); }));
  EXPECT_EQ(login.result(), QDialog::Accepted);
}

// An invitation service out of reach: the alert names the host that was
// tried, and the storage service is not taken for unreachable.
TEST_F(SignupWindowFlowTest, AnInvitationHostOutOfReachIsNamedAndIsNoServiceOutage) {
  // The link state is shared by the process. Without this reset, a failure in an earlier test
  // could decide the last check here.
  platform::resetServiceLinkForTesting();
  const std::string nowhere = "invitations.korimo.localhost:" + std::to_string(test::closedLoopbackPort());
  // An address stored under this key is used in place of the one derived from the service domain,
  // so only the invitation goes to the closed port.
  standardUserDefaults().setObject("https://" + nowhere, invitationServiceBaseURLKey);
  SignupWindow window;
  window.show();
  fill(window, "new@example.com");
  test::StderrCapture log;
  child<QPushButton>(&window, "loginBtn")->click();
  const bool ended = test::pumpUntil([&] { return !window.isBusy(); });
  const std::string logged = log.finish();
  // Removed before the assertions, so a failing one does not leave the address stored for other
  // tests.
  standardUserDefaults().removeObjectForKey(invitationServiceBaseURLKey);
  ASSERT_TRUE(ended);
  ASSERT_EQ(presenter_->asked().size(), 1u);
  const std::string detail = presenter_->asked()[0].detail;
  EXPECT_EQ(detail.rfind("Could not connect to the server.", 0), 0u) << detail;
  EXPECT_NE(detail.find("Server: " + nowhere), std::string::npos) << detail;
  // The service domain is still valid and was not the host that failed, so naming it would mislead
  // the user.
  EXPECT_EQ(detail.find("Server: " + serviceDomain()), std::string::npos) << detail;
  EXPECT_NE(logged.find("failed at " + nowhere), std::string::npos) << logged;
  EXPECT_TRUE(platform::serviceReachable()) << "an account host is not the storage service";
}

TEST_F(SignupWindowFlowTest, CancelledCodeFailsAndAnExistingAccountSwitchesToLogin) {
  answerPrompts({});  // cancels
  std::atomic<int> loginAsked{0};
  // The third hook is the one the sign-up window uses to ask for the login window; the first two
  // stay empty. TearDown() clears them all.
  setKorimoShellHooks({{}, {}, [&] { ++loginAsked; }});
  SignupWindow window;
  // The window says what it is for: making an account, not signing in.
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Create a Korimo account"));
  EXPECT_EQ(child<MyTextView>(&window, "help")->toPlainText().toStdString(),
            Localizer::localizedStringForKey("signup_help"));
  window.show();
  fill(window, "new@example.com");
  child<QPushButton>(&window, "loginBtn")->click();
  ASSERT_TRUE(test::pumpUntil([&] { return !window.isBusy(); }));
  // A cancelled code counts as a failed sign-up: one alert, the window stays open with its button
  // back to normal, and no switch to the login.
  ASSERT_EQ(presenter_->asked().size(), 1u);
  EXPECT_EQ(presenter_->asked()[0].message, "Signup failed");
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(child<QPushButton>(&window, "loginBtn")->text(), QStringLiteral("Sign up"));
  EXPECT_EQ(loginAsked.load(), 0);

  // The fields are still filled in from the first attempt, so the same window is just clicked
  // again, now with the service reporting that the account exists.
  ASSERT_TRUE(TestService::shared().setKnob("accountExists", true));
  child<QPushButton>(&window, "loginBtn")->click();
  ASSERT_TRUE(test::pumpUntil([&] { return !window.isVisible(); }));
  ASSERT_EQ(presenter_->asked().size(), 2u);
  // The detail has to begin with this message; further text may follow it.
  EXPECT_EQ(presenter_->asked()[1].detail.rfind(accountExistsMessage, 0), 0u) << presenter_->asked()[1].detail;
  EXPECT_EQ(loginAsked.load(), 1);
  // The window closed, but only to hand over to the login: no attempt in this test completed, so
  // no change was announced.
  EXPECT_EQ(posted_.load(), 0);
}

}  // namespace
}  // namespace korimo

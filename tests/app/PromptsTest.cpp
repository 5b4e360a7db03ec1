/*
 * Drives the password prompts, the internet alert and the cross-thread calls through real Qt
 * widgets, and checks the exception wrapper and prompt formatting without an application. The
 * fixture's thread is the GUI thread, and a dialog blocks it in a nested modal loop, so each test
 * arms a timer that will answer the dialog before making the call that opens it. When a worker
 * asks instead, the test keeps processing events until the worker sets its flag, and then joins
 * it. The presenter, reachability probe, OK alert and clock are shared by the whole process, so
 * replaced hooks are put back afterwards.
 */
#include <gtest/gtest.h>

#include "foundation/Localizer.h"
#include "app/QtTestEnv.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/Prompts.h"
#include "app/PromptsPasswordDialog.h"
#include "app/PromptsThreading.h"
#include "foundation/Clock.h"
#include "foundation/InputAlert.h"
#include "platform/network/Reachability.h"

namespace korimo {
namespace {

using namespace std::chrono_literals;

class PromptsWithApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the QApplication is built, because Qt picks its platform plugin in that
    // constructor.
    test::useOffscreenPlatform();
    app_ = std::make_unique<QApplication>(argc_, argv_);
    Prompts::installPasswordPresenter();
  }
  // Runs while app_ still exists, since members are destroyed only after TearDown, so the
  // presenter is dropped before the application.
  void TearDown() override { setInputAlertPresenter(nullptr); }

  // The password dialog once it is up (GUI thread, bounded wait).
  static PasswordDialog* waitForDialog() {
    // Stays null if nothing matches within 5 s. qobject_cast also gives null when no modal widget
    // is up or it is another type, so callers check the pointer and the wait's own result is
    // dropped.
    PasswordDialog* dialog = nullptr;
    (void)QTest::qWaitFor([&] {
      dialog = qobject_cast<PasswordDialog*>(QApplication::activeModalWidget());
      return dialog != nullptr;
    }, 5000);
    return dialog;
  }

  // Runs `action` on the first modal widget of type T, from a timer of the
  // GUI thread (so it also fires inside the modal loop that shows it).
  template <class T>
  static void whenModal(std::function<void(T*)> action) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, action] {
      if (T* widget = qobject_cast<T*>(QApplication::activeModalWidget())) {
        // Stopped before the action, because simulated input can process events and another tick
        // would run the action twice. deleteLater is needed as the timer is still emitting, and
        // its lambda holds the action about to be called.
        timer->stop();
        timer->deleteLater();
        action(widget);
      }
    });
    timer->start();
  }

  // QApplication keeps references to argc and argv, so they are members declared before app_ and
  // therefore destroyed after it. The name fills its array exactly: nine characters and the
  // terminator.
  int argc_ = 1;
  char name_[10] = "app_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

TEST_F(PromptsWithApp, PathPromptOnTheGuiThreadUsesTheLastComponentAndAPasswordField) {
  std::string seenPrompt;
  // Starts as the opposite of what is expected, so the final check passes only if the callback
  // stored a real reading.
  bool firstEnabledWhenEmpty = true;
  QLineEdit::EchoMode echo = QLineEdit::Normal;
  // Queued before the blocking call below and delivered by the event loop that call runs. The
  // lambda's references stay valid because the call does not return until the dialog is answered.
  QTimer::singleShot(0, [&] {
    PasswordDialog* dialog = waitForDialog();
    ASSERT_NE(dialog, nullptr);
    seenPrompt = dialog->messageLabel()->text().toStdString();
    // With plain text, the "<b>" in the folder name is shown as typed instead of being read as
    // markup.
    EXPECT_EQ(dialog->messageLabel()->textFormat(), Qt::PlainText);
    echo = dialog->field()->echoMode();
    EXPECT_EQ(dialog->field()->size(), QSize(300, 24));
    EXPECT_EQ(dialog->saveCheckBox(), nullptr);
    ASSERT_EQ(dialog->buttons().size(), 2u);
    EXPECT_EQ(dialog->buttons()[0]->text(), QStringLiteral("OK"));
    EXPECT_EQ(dialog->buttons()[1]->text(), QStringLiteral("Cancel"));
    firstEnabledWhenEmpty = dialog->buttons()[0]->isEnabled();
    QTest::keyClicks(dialog->field(), QStringLiteral("s3cr&t <b>"));
    EXPECT_TRUE(dialog->buttons()[0]->isEnabled());
    QTest::mouseClick(dialog->buttons()[0], Qt::LeftButton);
  });
  auto password = Prompts::askPasswordForPath("/home/u/.KorimoClient/bucket/Secret <b>Vault");
  ASSERT_TRUE(password.has_value());
  EXPECT_EQ(*password, "s3cr&t <b>");
  EXPECT_EQ(seenPrompt, Prompts::formatPrompt(Localizer::localizedStringForKey("password-ask-message"), "Secret <b>Vault"));
  EXPECT_EQ(echo, QLineEdit::Password);
  EXPECT_FALSE(firstEnabledWhenEmpty) << "OK stays disabled while the field is empty";
}

// Unlike the path form, the item form puts its argument into the prompt whole: "/full/path/kept"
// is not cut down to "kept".
TEST_F(PromptsWithApp, ItemPromptFromAWorkerWaitsForTheGuiThreadAndReportsTheSaveBox) {
  std::atomic<bool> finished{false};
  bool finishedWhileShown = true;
  QString prompt;
  QString boxTitle;
  whenModal<PasswordDialog>([&](PasswordDialog* dialog) {
    finishedWhileShown = finished.load();
    prompt = dialog->messageLabel()->text();
    ASSERT_NE(dialog->saveCheckBox(), nullptr);
    boxTitle = dialog->saveCheckBox()->text();
    QTest::keyClicks(dialog->field(), QStringLiteral("pw"));
    dialog->saveCheckBox()->setChecked(true);
    QTest::mouseClick(dialog->buttons()[0], Qt::LeftButton);
  });
  // Not atomic: the worker writes it and this thread reads it only after join(), which orders the
  // two.
  Prompts::PasswordAnswer answer;
  std::thread worker([&] {
    answer = Prompts::askPasswordForItem("/full/path/kept", true);
    finished = true;
  });
  // The dialog lives on this thread, so events must be processed here. Joining straight away would
  // deadlock, with the worker waiting for an answer nobody could give.
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, 10000));
  worker.join();
  EXPECT_FALSE(finishedWhileShown) << "the worker waits for the answer";
  EXPECT_EQ(prompt.toStdString(), Prompts::formatPrompt(Localizer::localizedStringForKey("password-ask-message"), "/full/path/kept"));
  EXPECT_EQ(boxTitle, QStringLiteral("Save password in the keyring"));
  ASSERT_TRUE(answer.password.has_value());
  EXPECT_EQ(*answer.password, "pw");
  EXPECT_TRUE(answer.save);
}

TEST_F(PromptsWithApp, CancelAnswersNoneAndNoSave) {
  std::atomic<bool> finished{false};
  whenModal<PasswordDialog>([](PasswordDialog* dialog) {
    QTest::keyClicks(dialog->field(), QStringLiteral("typed"));
    dialog->saveCheckBox()->setChecked(true);
    QTest::mouseClick(dialog->buttons()[1], Qt::LeftButton);
  });
  Prompts::PasswordAnswer answer;
  // Preset to true so that the false checked below must come from the call. The dialog is
  // cancelled with text typed and the box ticked, and both have to be discarded.
  answer.save = true;
  std::thread worker([&] {
    answer = Prompts::askPasswordForItem("vault", true);
    finished = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, 10000));
  worker.join();
  EXPECT_FALSE(answer.password.has_value());
  EXPECT_FALSE(answer.save);

  // Escape closes it the same way.
  whenModal<PasswordDialog>([](PasswordDialog* d) {
    QTest::keyClicks(d->field(), QStringLiteral("x"));
    QTest::keyClick(d, Qt::Key_Escape);
  });
  EXPECT_FALSE(Prompts::askPasswordForPath("/a/b").has_value());
}

TEST_F(PromptsWithApp, AWorkerGivesUpAtItsDeadlineAndThePromptCloses) {
  // Replaces the presenter from SetUp with one whose deadline is 2 s.
  setInputAlertPresenter(std::make_shared<QtInputAlertPresenter>(2s));
  std::atomic<bool> shown{false};
  whenModal<PasswordDialog>([&](PasswordDialog*) {
    shown = true;
    // Moves the shared clock 3 s on, past the 2 s deadline, so the worker times out without a real
    // wait. Doing it once the dialog is up means the prompt was shown before being abandoned.
    Clock::shared().advance(3s);
  });
  std::atomic<bool> finished{false};
  std::optional<std::string> password = std::string("unset");
  std::thread worker([&] {
    password = Prompts::askPasswordForPath("/a/b");
    finished = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, 10000));
  worker.join();
  EXPECT_TRUE(shown.load());
  EXPECT_FALSE(password.has_value());
  // The worker's return and the dialog's closing are separate events on different threads, so the
  // closing gets its own wait.
  EXPECT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() == nullptr; }, 5000))
      << "the abandoned prompt is closed";
}

TEST_F(PromptsWithApp, InternetCheckAlertsOnlyWhenTheRouteIsDown) {
  struct Case {
    platform::Reachability probe;
    bool answer;
    int alerts;
  };
  // An unknown route counts as reachable: true and no alert. Only a definite unreachable gives
  // false and exactly one alert.
  for (const Case c : {Case{platform::Reachability::reachable, true, 0}, Case{platform::Reachability::unknown, true, 0},
                       Case{platform::Reachability::unreachable, false, 1}}) {
    std::vector<std::string> probed;
    // The probe and the alert hook capture locals of this iteration by reference, so both are
    // replaced on every pass and cleared after the loop.
    platform::setReachabilityProbe([&](const std::string& host) {
      probed.push_back(host);
      return c.probe;
    });
    std::vector<std::pair<std::string, std::string>> alerts;
    Prompts::setOkAlert([&](const std::string& m, const std::string& d) { alerts.emplace_back(m, d); });
    EXPECT_EQ(Prompts::checkInternetConnection(), c.answer);
    EXPECT_EQ(static_cast<int>(alerts.size()), c.alerts);
    if (c.alerts == 1) {
      EXPECT_EQ(alerts[0].first, Localizer::localizedStringForKey("alert-inet-connection-requered.title"));
      EXPECT_EQ(alerts[0].second, Localizer::localizedStringForKey("alert-inet-connection-requered.message"));
    }
    EXPECT_EQ(Prompts::isInternetReachable(), c.answer);
    ASSERT_FALSE(probed.empty());
    EXPECT_EQ(probed[0], Prompts::internetProbeHosts()[0]) << "the general route, not a service host";
  }
  platform::setReachabilityProbe({});
  Prompts::setOkAlert({});
}

// No alert hook is set here, so the real message box appears. The worker's check must still be
// unfinished while the box is up.
TEST_F(PromptsWithApp, DefaultInternetAlertIsOnePlainOkBoxTheWorkerWaitsFor) {
  platform::setReachabilityProbe([](const std::string&) { return platform::Reachability::unreachable; });
  std::atomic<bool> finished{false};
  std::atomic<bool> answer{true};
  bool finishedWhileShown = true;
  Qt::TextFormat format = Qt::RichText;
  qsizetype buttons = 0;
  whenModal<QMessageBox>([&](QMessageBox* box) {
    finishedWhileShown = finished.load();
    format = box->textFormat();
    buttons = box->buttons().size();
    QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
  });
  std::thread worker([&] {
    answer = Prompts::checkInternetConnection();
    finished = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, 10000));
  worker.join();
  EXPECT_FALSE(finishedWhileShown);
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_EQ(buttons, 1);
  EXPECT_FALSE(answer.load());
  platform::setReachabilityProbe({});
}

TEST_F(PromptsWithApp, RunOnThreadRunsThereAndTheWaitingFormHasADeadline) {
  QThread thread;
  thread.start();
  std::atomic<QThread*> ranOn{nullptr};
  EXPECT_TRUE(runOnThreadAndWait(&thread, [&] { ranOn = QThread::currentThread(); }, 5s));
  EXPECT_EQ(ranOn.load(), &thread);

  std::atomic<bool> ran{false};
  runOnThread(&thread, [&] { ran = true; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return ran.load(); }, 5000));

  // On the GUI thread itself the closure runs at once.
  bool direct = false;
  // Run directly because the caller is the target thread: a queued closure could not start while
  // that same thread waited for it.
  EXPECT_TRUE(runOnGuiThreadAndWait([&] { direct = true; }, 1s));
  EXPECT_TRUE(direct);

  // A busy thread: the waiter leaves at its deadline, and the closure that
  // had not started never runs.
  std::atomic<bool> release{false};
  runOnThread(&thread, [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  // Shared and captured by value, so the queued closure owns its flag independently of the waiter
  // that abandons it.
  auto late = std::make_shared<std::atomic<bool>>(false);
  std::thread waiter([&] { EXPECT_FALSE(runOnThreadAndWait(&thread, [late] { *late = true; }, 1s)); });
  // Gives the waiter time to begin its 1 s wait before the clock jumps by 2 s. An earlier jump
  // would not count against its deadline.
  std::this_thread::sleep_for(50ms);
  Clock::shared().advance(2s);
  waiter.join();
  release = true;
  std::atomic<bool> after{false};
  // Closures posted to a thread are taken in order, so once this one has run, the abandoned one
  // has had its turn. Only then does a false `late` show that it was skipped.
  EXPECT_TRUE(runOnThreadAndWait(&thread, [&] { after = true; }, 5s));
  EXPECT_FALSE(late->load());
  // A QThread must have finished before it is destroyed, or Qt aborts the process.
  thread.quit();
  thread.wait();
}

// A standard exception's what() text becomes the error's domain, with code -1. A thrown value that
// is no std::exception, such as the int 7, is caught too and gives an error.
TEST(Prompts, RunUnsafeBlockTurnsExceptionsIntoErrors) {
  bool ran = false;
  EXPECT_TRUE(Prompts::runUnsafeBlock(blockContainer([&] { ran = true; })).ok());
  EXPECT_TRUE(ran);
  Status failed = Prompts::runUnsafeBlock(blockContainer([] { throw std::runtime_error("disk on fire"); }));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().domain, "disk on fire");
  EXPECT_EQ(failed.error().code, -1);
  EXPECT_FALSE(Prompts::runUnsafeBlock(blockContainer([] { throw 7; })).ok());
}

// Just the first placeholder is filled, whether %@, %s or the positional %1$@, and inserted text
// is not scanned again, so "100%@" survives. Without a placeholder, as with an untranslated key,
// the name is appended after a space.
TEST(Prompts, FormatPromptFillsTheFirstPlaceholder) {
  EXPECT_EQ(Prompts::formatPrompt("Password for %@:", "vault"), "Password for vault:");
  EXPECT_EQ(Prompts::formatPrompt("Password for %s (%@)", "v"), "Password for v (%@)");
  EXPECT_EQ(Prompts::formatPrompt("%1$@ needs a password", "v"), "v needs a password");
  EXPECT_EQ(Prompts::formatPrompt("password-ask-message", "v"), "password-ask-message v");
  EXPECT_EQ(Prompts::formatPrompt("For %@", "100%@"), "For 100%@");
}

// Needs no QApplication: with no presenter set, both calls return an empty answer instead of
// waiting.
TEST(Prompts, WithoutAPresenterThePromptAnswersNone) {
  setInputAlertPresenter(nullptr);
  EXPECT_FALSE(Prompts::askPasswordForPath("/a/b").has_value());
  auto answer = Prompts::askPasswordForItem("x", true);
  EXPECT_FALSE(answer.password.has_value());
  EXPECT_FALSE(answer.save);
}

}  // namespace
}  // namespace korimo

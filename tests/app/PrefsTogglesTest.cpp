/*
 * Checks what the preference toggles do after their delays: auto-mount acts after one second, and
 * the filesystem setting shows a notice after a tenth of a second. FrozenClock holds the program's
 * clock still and the tests advance it by hand, while becomesTrue waits in real time for the
 * queue's thread to catch up. Checks that nothing happened too early leave a short real pause or
 * stay just below the delay. NoticeRecorder stands in for the message box, except in the last
 * test, which opens the real one.
 */
#include <gtest/gtest.h>

#include "foundation/Localizer.h"
#include "app/QtTestEnv.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/PreferenceToggles.h"
#include "support/FrozenClock.h"
#include "foundation/Clock.h"
#include "foundation/Constants.h"
#include "foundation/MainQueue.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"

namespace korimo {
namespace {

using namespace std::chrono_literals;

// Waits (real time, bounded) until `done` holds.
template <class F>
bool becomesTrue(F done, std::chrono::milliseconds limit = 5000ms) {
  // The deadline uses the steady clock, because the program's own clock is frozen in these tests
  // and would never reach it. The condition is tried before the time is checked, so one that
  // already holds succeeds at once.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A closure queued on the main queue `delay` from now has run.
void drainMainQueueAfter(std::chrono::milliseconds delay) {
  // The marker comes due after anything queued earlier with a shorter delay, so seeing it run
  // means those closures had their turn. With 1500 ms the clock moves 1510 ms, well past the
  // one-second auto-mount delay. This is how the tests show that something did not happen.
  std::atomic<bool> marker{false};
  mainQueue()->asyncAfter(delay, [&] { marker = true; });
  Clock::shared().advance(delay + 10ms);
  ASSERT_TRUE(becomesTrue([&] { return marker.load(); }));
}

// Collects notice texts in place of the box. The presenter holds a pointer to this object, so the
// destructor takes it out again before the object goes. The mutex is needed because notices are
// added from the queue's thread while the test reads the count.
struct NoticeRecorder {
  std::mutex mu;
  std::vector<std::string> texts;
  NoticeRecorder() {
    PreferenceToggles::setNoticePresenter([this](const std::string& text) {
      std::lock_guard<std::mutex> hold(mu);
      texts.push_back(text);
    });
  }
  ~NoticeRecorder() { PreferenceToggles::setNoticePresenter({}); }
  size_t count() {
    std::lock_guard<std::mutex> hold(mu);
    return texts.size();
  }
};

TEST(PrefsToggles, AutoMountSwitchedOnCallsBackOnceAfterOneSecond) {
  test::FrozenClock frozen;
  standardUserDefaults().setBool(true, rawValue(MountPreferencesKeys::AutoMount));
  std::atomic<int> calls{0};
  std::atomic<bool> onMain{false};
  PreferenceToggles::changeAutoMount([&] {
    // The thread is recorded before the counter rises, so a test that has seen calls reach 1 reads
    // the finished value of onMain.
    onMain = isMainThread();
    ++calls;
  });
  Clock::shared().advance(900ms);
  // Gives the queue's thread real time to run a callback that came due too early. The clock stands
  // at 900 ms here and at 1050 ms after the next advance, which passes the one-second mark.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 0) << "not before 1.0 s";
  Clock::shared().advance(150ms);
  ASSERT_TRUE(becomesTrue([&] { return calls.load() == 1; }));
  EXPECT_TRUE(onMain.load());
  // Moves the clock on by another 510 ms, so a repeated call would be counted by the check that
  // follows.
  drainMainQueueAfter(500ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST(PrefsToggles, AutoMountReadsThePreferenceWhenTheDelayEnds) {
  test::FrozenClock frozen;
  auto& defaults = standardUserDefaults();
  const std::string key = rawValue(MountPreferencesKeys::AutoMount);
  std::atomic<int> calls{0};

  defaults.setBool(false, key);
  PreferenceToggles::changeAutoMount([&] { ++calls; });
  drainMainQueueAfter(1500ms);
  EXPECT_EQ(calls.load(), 0) << "switched off: nothing happens";

  // Switched on, then off again within the second: the late read sees off.
  defaults.setBool(true, key);
  PreferenceToggles::changeAutoMount([&] { ++calls; });
  // The change comes after the call but before the clock moves. A toggle that kept the value it
  // saw when called would still count one.
  defaults.setBool(false, key);
  drainMainQueueAfter(1500ms);
  EXPECT_EQ(calls.load(), 0);
}

TEST(PrefsToggles, AutoMountWithoutCallbackPostsAttachedPluginsDidChange) {
  test::FrozenClock frozen;
  standardUserDefaults().setBool(true, rawValue(MountPreferencesKeys::AutoMount));
  std::atomic<int> posted{0};
  auto id = NotificationCenter::defaultCenter().addObserver(attachedPluginsDidChangeNotification, nullptr,
                                                            [&](const Notification&) { ++posted; });
  PreferenceToggles::changeAutoMount();
  drainMainQueueAfter(1500ms);
  // The observer refers to the local counter, so it is removed before the test returns.
  NotificationCenter::defaultCenter().removeObserver(id);
  EXPECT_EQ(posted.load(), 1);
}

TEST(PrefsToggles, FilesystemSettingShowsTheNoticeAfterATenthOfASecondEachTime) {
  test::FrozenClock frozen;
  NoticeRecorder notices;
  PreferenceToggles::changeAppleDouble();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(notices.count(), 0u) << "not before 0.1 s";
  Clock::shared().advance(120ms);
  ASSERT_TRUE(becomesTrue([&] { return notices.count() == 1; }));
  EXPECT_EQ(notices.texts[0], Localizer::localizedStringForKey("apple-double-notif"));

  // Each of the three items, in either direction, shows it again.
  PreferenceToggles::changeAppleDouble();
  // The two calls come before the clock moves and still give two notices, three with the first:
  // pending notices are not merged into one.
  PreferenceToggles::changeAppleDouble();
  Clock::shared().advance(120ms);
  ASSERT_TRUE(becomesTrue([&] { return notices.count() == 3; }));
}

TEST(PrefsToggles, PerConnectionToggleStoresTheOppositeOfTheItemThenNotifies) {
  test::FrozenClock frozen;
  NoticeRecorder notices;
  std::vector<bool> stored;
  PreferenceToggles::toggleConnectionAppleDouble(false, [&](bool v) { stored.push_back(v); });
  PreferenceToggles::toggleConnectionAppleDouble(true, [&](bool v) { stored.push_back(v); });
  // Compared before the clock advances: the value is stored within the call itself, and just the
  // notice waits for the delay. The argument is the item's present state, so false stores true and
  // true stores false.
  EXPECT_EQ(stored, (std::vector<bool>{true, false}));
  Clock::shared().advance(120ms);
  ASSERT_TRUE(becomesTrue([&] { return notices.count() == 2; }));
}

TEST(PrefsToggles, DefaultNoticeIsAPlainInformationBoxOnTheGuiThread) {
  test::FrozenClock frozen;
  int argc = 1;
  char name[] = "app_tests";
  char* argv[] = {name, nullptr};
  test::useOffscreenPlatform();
  QApplication app(argc, argv);
  // The main queue is still the fallback thread here: the notice must hop
  // to the GUI thread by itself.
  // The box runs its own modal loop: inspect and close it from a timer that
  // fires inside that loop.
  bool seen = false;
  // The starting values differ from the expected ones, so a box that was never inspected cannot
  // pass the checks on icon and text.
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString text = QStringLiteral("unset");
  QString informative;
  QStringList buttons;
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // The timer keeps firing every 10 ms, before the box is up and after the click. This guard
    // makes it inspect and click a single time.
    if (box == nullptr || seen) return;
    seen = true;
    icon = box->icon();
    text = box->text();
    informative = box->informativeText();
    for (QAbstractButton* b : box->buttons()) buttons << b->text();
    QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
  });
  timer.start();
  PreferenceToggles::changeAppleDouble();
  Clock::shared().advance(120ms);
  // Waits for the box to close as well as to be seen, since its modal loop must have ended before
  // the locals used by the timer go away.
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen && QApplication::activeModalWidget() == nullptr; }, 10000));
  EXPECT_EQ(icon, QMessageBox::Information);
  // The message sits in the informative text, and the box's main text stays empty.
  EXPECT_TRUE(text.isEmpty());
  EXPECT_EQ(informative, QString::fromStdString(Localizer::localizedStringForKey("apple-double-notif")));
  EXPECT_EQ(buttons, QStringList{QStringLiteral("OK")});
}

}  // namespace
}  // namespace korimo

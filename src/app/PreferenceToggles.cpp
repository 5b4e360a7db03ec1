/*
 * Carries out the effects that follow a flipped preference item: syncing the login entry, mounting
 * after a delay, or showing a notice. The mount and notice work is posted to the main queue with a
 * delay, so the calls return before it happens. Notices go through showNotice(), which prefers an
 * installed presenter and otherwise opens the message box on the GUI thread.
 */
#include "app/PreferenceToggles.h"

#include <QMessageBox>
#include <QString>

#include <mutex>

#include "app/LaunchAtLogin.h"
#include "foundation/RankedMutex.h"
#include "windows/PlainMessageBox.h"
#include "app/PromptsThreading.h"
#include "foundation/Constants.h"
#include "foundation/Localizer.h"
#include "foundation/MainQueue.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"

namespace korimo {

namespace {

RankedMutex& presenterMutex() {
  static RankedMutex m{lockRank::leaf, "the preference toggles presenter mutex"};
  return m;
}

// Guarded by presenterMutex().
PreferenceToggles::NoticePresenter& installedPresenter() {
  static PreferenceToggles::NoticePresenter presenter;
  return presenter;
}

void showNotice() {
  PreferenceToggles::NoticePresenter presenter;
  {
    // The presenter is copied under the lock and called after its release, so a presenter may take
    // its time or call setNoticePresenter() without blocking on this mutex.
    std::lock_guard hold(presenterMutex());
    presenter = installedPresenter();
  }
  const std::string text = Localizer::localizedStringForKey("apple-double-notif");
  if (presenter) {
    presenter(text);
  } else if (isGuiThread()) {
    PreferenceToggles::showNoticeBox(text);
  } else {
    // The text is captured by value because the closure may run after this function has returned.
    runOnGuiThread([text] { PreferenceToggles::showNoticeBox(text); });
  }
}

}  // namespace

void PreferenceToggles::changeAutoStart() { LaunchAtLogin::syncAsync(); }

void PreferenceToggles::changeAutoMount(std::function<void()> onAutoMount) {
  mainQueue()->asyncAfter(autoMountDelay, [onAutoMount = std::move(onAutoMount)] {
    // Read after the delay, not at the flip: switched on at 0 ms and off at 400 ms, the preference
    // is off at 1000 ms and nothing is mounted.
    if (!standardUserDefaults().boolForKey(rawValue(MountPreferencesKeys::AutoMount))) return;
    if (onAutoMount) {
      onAutoMount();
    } else {
      NotificationCenter::defaultCenter().post(attachedPluginsDidChangeNotification);
    }
  });
}

void PreferenceToggles::changeAppleDouble() { mainQueue()->asyncAfter(noticeDelay, [] { showNotice(); }); }

void PreferenceToggles::toggleConnectionAppleDouble(bool itemIsOn, const std::function<void(bool)>& storeFlag) {
  // The new value is stored at once; only the notice is delayed, and it follows even when there is
  // no storeFlag.
  if (storeFlag) storeFlag(!itemIsOn);
  changeAppleDouble();
}

void PreferenceToggles::setNoticePresenter(NoticePresenter presenter) {
  std::lock_guard hold(presenterMutex());
  installedPresenter() = std::move(presenter);
}

void PreferenceToggles::showNoticeBox(const std::string& informativeText) {
  QMessageBox box;
  box.setIcon(QMessageBox::Information);
  box.setTextFormat(Qt::PlainText);
  box.setWindowTitle(QString::fromUtf8(applicationName.data(), static_cast<qsizetype>(applicationName.size())));
  setPlainInformativeText(&box, informativeText);
  box.addButton(QString::fromStdString(Localizer::okButtonTitle()), QMessageBox::AcceptRole);
  box.exec();
}

}  // namespace korimo

/*
 * Turns the settings store's load error into a title and detail, then logs and shows them. With a
 * restore time the detail gives that time and a path; without one it gives the path alone. There
 * is no notice when the store is of another type or has no load error.
 */
#include "app/SettingsRestoreNotice.h"

#include <ctime>
#include <utility>

#include "app/DesktopNotifications.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"
#include "platform/settings/JsonSettingsStore.h"
#include "windows/MenuText.h"

namespace korimo {

namespace {

// The local date and time of `when`, as "2024-01-31 12:00".
std::string localTime(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // localtime_r fills the caller's own tm, where localtime would share a static one between
  // threads.
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> settingsRestoreNotice() {
  auto* store = dynamic_cast<platform::JsonSettingsStore*>(&standardUserDefaults());
  if (!store || !store->loadError()) return std::nullopt;
  // With no copy kept aside, the notice names the settings file's own path.
  const std::string aside = store->keptAsidePath() ? store->keptAsidePath()->string() : store->path().string();
  const std::string title = Localizer::localizedStringForKey("settings-damaged-notif");
  if (auto when = store->restoredFrom()) {
    return std::make_pair(title, formatTexts(Localizer::localizedStringForKey("settings-restored-notif-detail"),
                                             {localTime(*when), aside}));
  }
  return std::make_pair(title, formatTexts(Localizer::localizedStringForKey("settings-lost-notif-detail"), {aside}));
}

void tellAboutRestoredSettings() {
  auto notice = settingsRestoreNotice();
  if (!notice) return;
  writeLog(notice->first + ": " + notice->second);
  DesktopNotifications::showNotification(notice->first, notice->second);
}

}  // namespace korimo

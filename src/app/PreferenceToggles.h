// What happens when the user flips a check item of the preferences menu or
// the per-connection "store-apple-double" item. The menu binds each item to
// its preference (the preference already holds the new value when these run)
// and then calls the matching function.
//
// Lock: one mutex in PreferenceToggles.cpp guards the installed notice
// presenter; it is held only to copy or replace it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace korimo {

class PreferenceToggles {
 public:
  PreferenceToggles() = delete;

  // Process-clock delays of the deferred work.
  static constexpr std::chrono::milliseconds autoMountDelay{1000};
  static constexpr std::chrono::milliseconds noticeDelay{100};

  // "sysMenuAutoLaunch": brings the autostart entry in line with
  // "auto-launch" on the global queue (the value is read when it runs).
  // Start-up calls it too.
  static void changeAutoStart();

  // "sysMenuAutoMount": autoMountDelay later, on the main queue, when
  // "auto-mount" is on then, calls `onAutoMount`. Without one, posts
  // "AttachedPluginsDidChange" on the default notification centre.
  static void changeAutoMount(std::function<void()> onAutoMount = {});

  // "store-apple-double", "menu-mount-as-network", "menu-mount-allow-other":
  // noticeDelay later, on the main queue, the notice "apple-double-notif".
  // No setting is touched.
  static void changeAppleDouble();

  // The per-connection "store-apple-double" item: `storeFlag` receives the
  // new value (on when the item is off now, off when it is on) and saves it
  // (the delegate passes the saved-connection setter, which takes its own
  // lock); then the notice as changeAppleDouble().
  static void toggleConnectionAppleDouble(bool itemIsOn, const std::function<void(bool)>& storeFlag);

  // Shows the notice; receives the localised informative text. The default
  // shows a plain-text information box with one OK button on the
  // user-interface thread. Tests install a recorder; none restores the
  // default.
  using NoticePresenter = std::function<void(const std::string& informativeText)>;
  static void setNoticePresenter(NoticePresenter presenter);

  // The default presenter's work; call on the user-interface thread.
  static void showNoticeBox(const std::string& informativeText);
};

}  // namespace korimo

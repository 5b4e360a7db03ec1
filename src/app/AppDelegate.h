// The application shell: owns the tray icon and its menu model, answers the
// engine's services (saved connection flags, alerts, folders), runs the
// start-up, the menu commands and the quit. One instance, made on the GUI
// thread after the QApplication; it installs itself as the engine's
// AppDelegateServices.
//
// Threads: everything here runs on the GUI thread (the main queue) except
// the AppDelegateServices methods, which may be called from any thread and
// touch only thread-safe state (ConnectionSettings, alertOnMainThread, the
// atomic flags). Blocking work (the service set-up and login, mounts,
// unmounts) runs on workers; the GUI thread never waits for it.
//
// Without a system tray (none at start, or it went away: checked every few
// seconds) the connections window, or the login window while logged out,
// stands in for it with the status menu in its menu bar.
//
// Lock: `cacheMu_` guards cacheFolderMade_ (AppDelegateServices calls come
// from any thread). autoMount_ is made with the delegate and used on the GUI
// thread only (its queues do the work). The backend's shell hooks are
// installed by init() and removed by the destructor.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/AutoMount.h"
#include "app/StatusMenuModel.h"
#include "app/TrayIcons.h"
#include "engine/AppDelegateServices.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RankedMutex.h"

namespace korimo {

class ServiceOutageNotice;

class ConnectionsWindow;

struct AppDelegateOptions {
  std::vector<std::string> arguments;  // the process arguments ("auto")
  bool withTrayIcon = true;            // tests run without one
  bool withAccountWindows = true;      // the login and sign-up windows; tests log the request instead
  // Where the help and home-page items lead (none: the built-in pages).
  std::function<void(const std::string& url)> openUrl;
  std::chrono::milliseconds serviceSetupDeadline{60000};
  std::chrono::milliseconds quitUnmountDeadline{30000};
  std::chrono::milliseconds mountItemRestoreDelay{2000};
  // Whether the desktop offers a system tray now. Unset: the desktop's
  // answer with a tray icon, and "yes" without one (tests).
  std::function<bool()> trayAvailable;
  // Why FUSE cannot be used here (none: it can). Unset: the machine's
  // answer.
  std::function<std::optional<std::string>()> fuseCheck;
  // How often the tray's presence is checked (it may go away or come back).
  std::chrono::milliseconds trayCheckInterval{3000};
  // What ends the event loop once quitting is done (QCoreApplication::quit
  // by default).
  std::function<void()> exitLoop;
};

class AppDelegate : public QObject, public AppDelegateServices, public StatusMenuHandler {
  Q_OBJECT
 public:
  explicit AppDelegate(AppDelegateOptions options);
  ~AppDelegate() override;

  // Registers the defaults and the notification hooks. `cleanStaleMounts`
  // only when this process holds the instance lock.
  void init(bool cleanStaleMounts);
  // Tray icon, engine set-up, menu; the service set-up on a worker; then
  // the sweep, the window decision, "AttachedPluginsDidChange" and the first
  // menu update once it answered or its deadline passed.
  void applicationDidFinishLaunching();
  bool isFinishLaunch() const { return isFinishLaunch_; }

  StatusMenuModel* menuModel() const { return model_.get(); }
  void updateMenu();
  void uploadsDidChange();
  // Reaction to "AttachedPluginsDidChange": restore and auto-mount (a hook,
  // below), then the menu.
  void attachedPluginsDidChange();

  // The quit: asks, then unmounts on a worker and ends the loop.
  void requestQuit();
  // The quit of a stop signal: no questions; running uploads stop (their
  // files and records stay for the next start), then as requestQuit.
  void quitWithoutQuestions();
  bool isTerminating() const { return terminating_; }
  void setRebooting() { isRebooting_.store(true); }
  // Listens for logind's PrepareForShutdown on the system bus (nothing
  // when there is no bus).
  void watchForPowerOff();

  // ---- extension hooks (filled by the remaining shell parts) -------------
  // Restores pending uploads and auto-mounts new connections (on the
  // queues of AutoMountRestore; never blocks the GUI thread).
  virtual void restorePendingUploadsAndAutoMount(const nlohmann::json& entries);
  AutoMountRestore& autoMountRestore() { return *autoMount_; }
  // The connections window: made once and kept until it closes (the next
  // opening makes a new one); shown at the floating level when asked.
  virtual void createConnectionsWindowController(bool show);
  // Shows the connections window, or the login window when nobody is
  // logged in. Without a tray the window is an ordinary one carrying the
  // status menu in its menu bar.
  void showConnections();
  // The window a user reaches the program by when there is no tray, and
  // what a second start asks for: the connections window when logged in,
  // else the open account window or a new login window.
  void showMainWindow();
  // Whether a system tray is there (the option's answer).
  bool trayAvailable() const;
  // Checks the tray now (also run by a timer): when it went away, the
  // main window stands in for it.
  void checkTray();
  ConnectionsWindow* connectionsController() const;
  // Whether a folder-encryption job is running (blocks the quit).
  virtual bool encryptionJobRunning();

  // ---- StatusMenuHandler ----------------------------------------------------
  void quitAction() override { requestQuit(); }
  void showAboutController() override;
  void updateAction() override;
  void changeAutoStart() override;
  void changeAutoMount() override;
  void changeAppleDouble(const std::string& preferenceKey) override;
  void retryUploadsAction() override;
  void cancelUploadsAction() override;
  void mountMenuAction(QAction* sender, const nlohmann::json& entry) override;
  void finderMenuAction(const nlohmann::json& entry) override;
  void appleDoubleMenuAction(const nlohmann::json& entry) override;
  void encryptionMenuAction(const std::string& command, const nlohmann::json& entry) override;
  // Asks first when connections are mounted or hold uploads; logs out on a
  // worker, closes the connections window, then opens the login window.
  void logoutAction() override;
  void editMenuAction(const nlohmann::json& entry) override;
  void helpAction() override;
  void homePageAction() override;
  bool isLoggedIn() override;
  // The login and sign-up windows, 0.3 s later on the GUI thread (the
  // backend asks for them from any thread through its shell hooks).
  void loginAction() override;
  void signupAction();

  // ---- AppDelegateServices --------------------------------------------------
  std::optional<bool> connectionAppleDouble(const ConnectionOptions& options, const std::string& className) override;
  void setConnectionAutoMount(bool on, const ConnectionOptions& options, const std::string& className) override;
  void removeConnectionSettings(const ConnectionOptions& options, const std::string& className) override;
  RDLAnswer showAlert(RDLAnswer buttons, const std::string& message, const std::string& detail) override;
  void showNotification(const std::string& title, const std::string& detail) override;
  std::vector<std::shared_ptr<EncryptFolderWindowRef>> encryptControllers() override;
  std::string cacheFolderPath() override;
  void revealInFileManager(const std::string& path) override;

  // The saved connections that the service class offers, as its items, in
  // saved order.
  static nlohmann::json entriesToShow();

 public slots:
  void prepareForShutdown(bool starting);

 private:
  void finishLaunching();
  // A start logged in from the secret store with no saved connection
  // (fresh settings, or every one removed) offers the account's special
  // buckets as the first login does: saved, the marked ones mounted.
  void offerConnectionsOfStoredLogin();
  // The help and home pages: in the default browser (or the test's hook).
  void openPage(const std::string& url);
  // Disables the menu, skips the queued restores and automatic mounts and
  // closes the engine's mounting (no volume comes up from here on), then on
  // a worker waits (bounded) for the restore or mount under way, stops the
  // uploads (when asked) and unmounts every volume; the loop ends after
  // that, and the program entry ends the process.
  void beginTermination(bool stopUploads);
  void finishTermination();
  // The status menu for an account window's menu bar when there is no
  // tray; null otherwise.
  QMenu* statusMenuForWindows() const;
  void trayActivated(QSystemTrayIcon::ActivationReason reason);
  // After a login or sign-up window closed (succeeded: it logged in).
  void accountWindowClosed(bool succeeded);

  AppDelegateOptions options_;
  std::unique_ptr<StatusMenuModel> model_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  TrayState trayState_ = TrayState::idle;  // what tray_ shows
  ServiceOutageNotice* outageNotice_ = nullptr;  // child
  QPointer<ConnectionsWindow> connectionsController_;
  std::vector<NotificationCenter::ObserverId> observers_;
  std::shared_ptr<AutoMountRestore> autoMount_ = AutoMountRestore::make();
  bool hooksInstalled_ = false;
  bool isFinishLaunch_ = false;
  bool launchContinued_ = false;
  bool terminating_ = false;
  bool trayWasAvailable_ = true;
  QTimer* trayCheck_ = nullptr;
  std::atomic<bool> isRebooting_{false};
  RankedMutex cacheMu_{lockRank::leaf, "AppDelegate::cacheMu_"};
  bool cacheFolderMade_ = false;  // guarded by cacheMu_
};

}  // namespace korimo

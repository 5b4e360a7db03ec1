#include "app/AppDelegate.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QCursor>
#include <QMenu>

#include <algorithm>
#include <chrono>

#include "app/AboutPanel.h"
#include "windows/AlertAnswers.h"
#include "windows/AlertPresenter.h"
#include "engine/ConnectionSettings.h"
#include "app/DataFolderCheck.h"
#include "app/DesktopNotifications.h"
#include "app/DesktopOpener.h"
#include "app/FileManagerRequests.h"
#include "windows/MenuText.h"
#include "app/PreferenceToggles.h"
#include "app/Prompts.h"
#include "app/QuitFlow.h"
#include "app/ServiceOutageNotice.h"
#include "app/SettingsRestoreNotice.h"
#include "engine/moves/RunningMove.h"
#include "backend/ServiceClassBridge.h"
#include "app/StaleMountCleanup.h"
#include "app/TrayIcons.h"
#include "app/UploadCommands.h"
#include "app/UpdateChecker.h"
#include "engine/AppDelegateServices.h"
#include "engine/uploads/CacheLeftovers.h"
#include "engine/uploads/DurableUploads.h"
#include "engine/uploads/UploadSweep.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "encryption/windows/EncryptionWindows.h"
#include "engine/ConnectionClass.h"
#include "engine/ConnectionRegistry.h"
#include "engine/EngineGlobals.h"
#include "engine/mounts/MountFailure.h"
#include "engine/mounts/RestoreGate.h"
#include "engine/baseConnection.h"
#include "engine/baseMount.h"
#include "foundation/Constants.h"
#include "foundation/DispatchQueue.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/Monitor.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "windows/AccountFlow.h"
#include "windows/AccountWindowRun.h"
#include "windows/AvailableRootItem.h"
#include "windows/InternetCheck.h"
#include "windows/ConnectionsWindow.h"
#include "windows/LoginWindow.h"
#include "windows/SignupWindow.h"
#include "windows/StatusMenuBar.h"
#include "windows/VerificationPrompt.h"
#include "windows/WindowFront.h"

namespace korimo {

namespace {

using json = nlohmann::json;

}  // namespace

AppDelegate::AppDelegate(AppDelegateOptions options) : options_(std::move(options)) {
  if (!options_.exitLoop) options_.exitLoop = [] { QCoreApplication::quit(); };
  // Every mount, whatever starts it, waits for the restores queued before it.
  setPendingUploadRestoreWait([weak = std::weak_ptr<AutoMountRestore>(autoMount_)](std::chrono::milliseconds limit) {
    const std::shared_ptr<AutoMountRestore> restores = weak.lock();
    return !restores || restores->waitForRestores(limit);
  });
}

AppDelegate::~AppDelegate() {
  // The restores and mounts queued for this delegate end before it goes:
  // in a process that goes on after it (the tests), a late one would run
  // into the static objects the process tears down at its end.
  autoMount_->close();
  setPendingUploadRestoreWait(nullptr);
  if (!autoMount_->waitUntilIdle(std::chrono::seconds(10))) {
    writeLog("restores or mounts still running after the application delegate ended");
  }
  delete connectionsController_.data();
  for (auto id : observers_) NotificationCenter::defaultCenter().removeObserver(id);
  if (hooksInstalled_) setKorimoShellHooks({});
}

void AppDelegate::init(bool cleanStaleMounts) {
  registerDefaultPreferences();
  if (cleanStaleMounts) {
    std::string folder = volumesFolder();
    StaleMountReport report = cleanUpStaleMounts(folder);
    if (report.unmounted || report.kept) {
      writeLog("stale volumes: " + std::to_string(report.unmounted) + " detached, " +
               std::to_string(report.kept) + " left in place");
    }
  }
  // Both notifications are handled on the GUI thread whatever thread posts.
  QPointer<AppDelegate> self(this);
  auto onMain = [self](void (AppDelegate::*handler)()) {
    return [self, handler](const Notification&) {
      mainQueue()->async([self, handler] {
        if (self) (self.data()->*handler)();
      });
    };
  };
  auto& center = NotificationCenter::defaultCenter();
  observers_.push_back(center.addObserver(uploadsDidChangeNotification, nullptr, onMain(&AppDelegate::uploadsDidChange)));
  observers_.push_back(
      center.addObserver(attachedPluginsDidChangeNotification, nullptr, onMain(&AppDelegate::attachedPluginsDidChange)));

  // What the service backend needs of the shell: the saved labels, and the
  // account windows, asked for from its workers.
  KorimoShellHooks hooks;
  hooks.connectionLabel = [](const ConnectionOptions& options, const std::string& className) {
    return ConnectionSettings::connectionLabel(options, className);
  };
  hooks.signupAction = [self] {
    mainQueue()->async([self] {
      if (self) self->signupAction();
    });
  };
  hooks.loginAction = [self] {
    mainQueue()->async([self] {
      if (self) self->loginAction();
    });
  };
  // Uploads that failed while the keys were lost or refused go again once a
  // login brought new ones; those the service refused for good stay failed.
  // Moves waiting for their next attempt go at once too.
  hooks.loggedInAgain = [] {
    RunningMove::wakeWaiting();
    globalQueue()->async([] { retryFailedUploads(false); });
  };
  setKorimoShellHooks(std::move(hooks));
  hooksInstalled_ = true;
}

void AppDelegate::applicationDidFinishLaunching() {
  // Launch at login follows the preference (on a worker); password prompts
  // and the internet alert go through this shell.
  PreferenceToggles::changeAutoStart();
  Prompts::installPasswordPresenter();
  setWindowsInternetCheck([] { return Prompts::checkInternetConnection(); });
  installVerificationPrompt();
  Prompts::setOkAlert([](const std::string& message, const std::string& detail) {
    (void)alertOnMainThread(RDLAnswer::ok, message, detail);
  });
  // Every window, and the task bar, carry the program's icon.
  QApplication::setWindowIcon(trayIcon(TrayState::idle));
  QGuiApplication::setDesktopFileName(QStringLiteral("korimo-client"));
  if (options_.withTrayIcon) {
    tray_ = std::make_unique<QSystemTrayIcon>();
    trayState_ = copyConnectionList(true).empty() ? TrayState::idle : TrayState::uploading;
    tray_->setIcon(trayIcon(trayState_));
    tray_->setToolTip(QString::fromStdString(localizedText("appName")));
    connect(tray_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { trayActivated(reason); });
  }
  baseConnectionClass().classSetup();
  model_ = std::make_unique<StatusMenuModel>(*this, osxfuseUsable());
  // Its title shows where a window's menu bar carries it.
  model_->menu()->setTitle(menuTitle(localizedText("appName")));
  model_->onIconChange = [this](TrayState state) {
    if (tray_ && state != trayState_) tray_->setIcon(trayIcon(state));
    trayState_ = state;
  };
  // An outage of the service is said in the menu, by the icon and once by a
  // notification; so is its end.
  outageNotice_ = new ServiceOutageNotice(
      [this](bool outage, const std::string& server) {
        if (model_) model_->setServiceOutage(outage, server);
      },
      this);
  if (tray_) {
    tray_->setContextMenu(model_->menu());
    tray_->show();
  }

  // Leftovers in the uploads folder are swept before anything can restore
  // an upload or mount a volume (the set-up's login may start both): the
  // sweep judges the records as the last run left them, and no file a
  // running volume has just moved there is taken for a leftover. The copies
  // a killed run left in the cache folder go too.
  (void)sweepStrayUploads(uploadsFolderPath(), serviceClass()->className());
  (void)sweepCacheLeftovers(cacheFolderPath(), serviceClass()->className());
  // A damaged settings file was replaced at load: the user hears of it once.
  tellAboutRestoredSettings();

  // The service set-up logs in on the network: a worker does it, and launch
  // goes on when it answered or when its deadline passed.
  QPointer<AppDelegate> self(this);
  globalQueue()->async([self] {
    serviceClass()->classSetup();
    mainQueue()->async([self] {
      if (self) self->finishLaunching();
    });
  });
  mainQueue()->asyncAfter(options_.serviceSetupDeadline, [self] {
    if (self && !self->launchContinued_) {
      writeLog("the service set-up has not answered yet; starting without it");
      self->finishLaunching();
    }
  });
}

void AppDelegate::finishLaunching() {
  if (launchContinued_) {
    // The set-up answered after its deadline: its connections may be new.
    NotificationCenter::defaultCenter().post(attachedPluginsDidChangeNotification);
    offerConnectionsOfStoredLogin();
    return;
  }
  launchContinued_ = true;
  const std::string serviceClassName = serviceClass()->className();
  autoMount_->adoptRebuiltRecords(serviceClassName, [] { return serviceClass()->isLoggedIn(); });
  const bool hasAuto = std::find(options_.arguments.begin(), options_.arguments.end(), "auto") != options_.arguments.end();
  createConnectionsWindowController(!hasAuto && ConnectionSettings::isEmpty() && isLoggedIn());
  offerConnectionsOfStoredLogin();
  mainQueue()->async([] { NotificationCenter::defaultCenter().post(attachedPluginsDidChangeNotification); });
  isFinishLaunch_ = true;
  updateMenu();

  if (auto missing = checkDataFolder()) {
    mainQueue()->async([missing] { (void)alertOnMainThread(RDLAnswer::ok, "Korimo", *missing); });
  }
  // Automatic mounts cannot tell why they fail: a FUSE that cannot be used
  // is said once, with its cause.
  if (auto missing = options_.fuseCheck ? options_.fuseCheck() : fuseMissingText()) {
    writeLog("FUSE cannot be used: " + *missing);
    mainQueue()->async(
        [missing] { (void)alertOnMainThread(RDLAnswer::ok, localizedText("fuse-missing-title"), *missing); });
  }

  // Without a tray the program would be out of reach: a window stands in.
  trayWasAvailable_ = trayAvailable();
  if (!trayWasAvailable_) {
    writeLog("no system tray is available: the window carries the status menu");
    showMainWindow();
  }
  // The toolkit tells nobody when a tray comes or goes: this must look now
  // and then.
  trayCheck_ = new QTimer(this);
  trayCheck_->setInterval(static_cast<int>(options_.trayCheckInterval.count()));
  connect(trayCheck_, &QTimer::timeout, this, [this] { checkTray(); });
  trayCheck_->start();
}

void AppDelegate::offerConnectionsOfStoredLogin() {
  if (!isLoggedIn()) return;
  // Settings are written on a worker: the GUI thread waits on no file.
  globalQueue()->async([] {
    // The two locks are never held together (docs/locking.md).
    const auto buckets = synchronizedOn(availableBucketsLock(), [] { return availableBuckets(); });
    const bool added = synchronizedOn(bucketSettingsLock(), [&] {
      if (buckets.empty() || !savedBucketSettings().empty()) return false;
      addAccountBucketConnections(buckets);
      return true;
    });
    if (!added) return;
    writeLog("no saved connection: the account's " + std::to_string(buckets.size()) + " buckets are offered");
    mainQueue()->async([] { NotificationCenter::defaultCenter().post(attachedPluginsDidChangeNotification); });
  });
}

bool AppDelegate::trayAvailable() const {
  if (options_.trayAvailable) return options_.trayAvailable();
  return !options_.withTrayIcon || QSystemTrayIcon::isSystemTrayAvailable();
}

void AppDelegate::checkTray() {
  if (terminating_) return;
  const bool available = trayAvailable();
  if (available == trayWasAvailable_) return;
  trayWasAvailable_ = available;
  if (available) {
    writeLog("a system tray is available again");
    if (tray_) tray_->show();
    return;
  }
  writeLog("the system tray went away: the window carries the status menu");
  showMainWindow();
}

void AppDelegate::trayActivated(QSystemTrayIcon::ActivationReason reason) {
  // The right button opens the context menu by itself; the left (and
  // middle) button opens the same menu, whatever window is open.
  if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::MiddleClick) return;
  if (!model_ || terminating_) return;
  QMenu* menu = model_->menu();
  if (menu->isVisible()) return;
  QRect icon = tray_ ? tray_->geometry() : QRect();
  menu->popup(icon.isValid() ? icon.bottomLeft() : QCursor::pos());
}

void AppDelegate::showMainWindow() {
  if (!isLoggedIn()) {
    if (!raiseOpenAccountWindow()) loginAction();
    return;
  }
  showConnections();
}

QMenu* AppDelegate::statusMenuForWindows() const {
  return model_ && !trayAvailable() ? model_->menu() : nullptr;
}

json AppDelegate::entriesToShow() {
  // The service class's items are taken before the settings lock: building
  // them takes the backend's bucket-settings lock, which comes before the
  // settings lock (docs/locking.md).
  json items = connectionRootItems();
  json saved = ConnectionSettings::savedConnectionSettings();
  json entries = json::array();
  for (const auto& record : saved) {
    if (!record.is_object() || !record.contains(mountClassNameKey) || !record[mountClassNameKey].is_string() ||
        !record.contains(mountOptionsKey)) {
      continue;
    }
    const std::string className = record[mountClassNameKey].get<std::string>();
    for (const auto& item : items) {
      if (ConnectionSettings::recordMatches(item, record[mountOptionsKey], className)) {
        entries.push_back(item);
        break;
      }
    }
  }
  return entries;
}

void AppDelegate::updateMenu() {
  if (!model_ || !isFinishLaunch_) return;
  model_->updateMenu(entriesToShow(), copyConnectionList(true).size());
}

void AppDelegate::uploadsDidChange() {
  if (model_) model_->setUploadCounts(countUploads());
}

void AppDelegate::attachedPluginsDidChange() {
  // Every connection the service offers, saved settings or not: a
  // connection without a settings record may still have pending uploads.
  restorePendingUploadsAndAutoMount(connectionRootItems());
  updateMenu();
}

void AppDelegate::restorePendingUploadsAndAutoMount(const json& entries) { autoMount_->connectionsChanged(entries); }

void AppDelegate::retryUploadsAction() { retryFailedUploads(); }

void AppDelegate::cancelUploadsAction() {
  // The failed files hold the only copy of the user's changes: ask first.
  // The question names them (the first ones of a long list).
  const std::vector<std::string> names = failedUploadNames();
  if (names.empty()) return;
  const auto count = static_cast<long long>(names.size());
  std::string detail =
      formatCounts(Localizer::localizedCountFormat("cancelFailedUploadsDetail", count), {count}) + "\n";
  constexpr std::size_t shown = 10;
  for (std::size_t i = 0; i < names.size() && i < shown; ++i) detail += "\n" + names[i];
  if (names.size() > shown) {
    const auto more = static_cast<long long>(names.size() - shown);
    detail += "\n" + formatCounts(Localizer::localizedCountFormat("cancelFailedUploadsMore", more), {more});
  }
  RDLAnswer answer =
      alertOnMainThread(RDLAnswer::yes | RDLAnswer::no, localizedText("cancelFailedUploadsTitle"), detail);
  if (contains(answer, RDLAnswer::no) || !contains(answer, RDLAnswer::yes)) return;
  cancelFailedUploads();
}

void AppDelegate::mountMenuAction(QAction* sender, const json& entry) {
  if (!sender || !entry.is_object() || !entry.contains(mountClassNameKey) || !entry[mountClassNameKey].is_string() ||
      !entry.contains(mountOptionsKey)) {
    return;
  }
  const std::string className = entry[mountClassNameKey].get<std::string>();
  const ConnectionClass* cls = connectionClassNamed(className);
  if (!cls) return;
  const json options = entry[mountOptionsKey];
  if (model_) model_->setMountItemBusy(sender, true);
  QPointer<AppDelegate> self(this);
  QPointer<QAction> item(sender);
  const auto restoreDelay = options_.mountItemRestoreDelay;
  globalQueue()->async([self, item, cls, options, className, restoreDelay] {
    if (cls->isMounted(options)) {
      cls->unmountWithWarning(options);
      // Only an unmount that happened ends the automatic mounting; a
      // declined one leaves the mark as it was.
      if (!cls->isMounted(options)) ConnectionSettings::setConnectionAutoMount(false, options, className);
    } else {
      Status mounted = className == serviceClass()->className()
                           ? serviceClass()->mount(options)
                           : (cls->mount(options, true) ? Status() : Status(mountFailureError()));
      if (!mounted.ok() && !mounted.error().isCancel()) {
        alertOnMainThread(RDLAnswer::ok, localizedText("MountError"),
                          formatText(localizedText("MountErrorDetail"), mounted.error().localizedDescription()));
      }
    }
    mainQueue()->asyncAfter(restoreDelay, [self, item] {
      if (self && self->model_ && item) self->model_->setMountItemBusy(item, false);
    });
  });
}

void AppDelegate::finderMenuAction(const json& entry) {
  if (auto path = mountPathOfConnection(entry)) revealInFileManager(*path);
}

void AppDelegate::appleDoubleMenuAction(const json& entry) {
  if (!entry.is_object() || !entry.contains(mountClassNameKey) || !entry[mountClassNameKey].is_string()) return;
  const std::string className = entry[mountClassNameKey].get<std::string>();
  const json options = entry.value(mountOptionsKey, json());
  synchronizedOn(ConnectionSettings::connectionSettingsLock(), [&] {
    bool current = ConnectionSettings::connectionAppleDouble(options, className)
                       .value_or(standardUserDefaults().boolForKey(rawValue(MountPreferencesKeys::AppleDouble)));
    ConnectionSettings::setConnectionFlag(mountAppleDoubleKey, !current, options, className);
  });
}

void AppDelegate::logoutAction() {
  const ConnectionClass& base = baseConnectionClass();
  if (!base.mountedConnections().empty() || !base.knownConnections().empty()) {
    const RDLAnswer answer =
        alertOnMainThread(RDLAnswer::yes | RDLAnswer::no, localizedText("menu_logout"), localizedText("logoutWarning"));
    if (contains(answer, RDLAnswer::no) || !contains(answer, RDLAnswer::yes)) return;
  }
  // The window goes at once, whatever its pane holds: the connections it
  // shows are being removed.
  if (connectionsController_) connectionsController_->closeWithoutConfirming();
  // Logging out unmounts every connection: off the GUI thread.
  QPointer<AppDelegate> self(this);
  globalQueue()->async([self] {
    serviceClass()->logout();
    mainQueue()->async([self] {
      NotificationCenter::defaultCenter().post(attachedPluginsDidChangeNotification);
      if (self) self->loginAction();
    });
  });
}

void AppDelegate::createConnectionsWindowController(bool show) {
  if (show) {
    showConnections();
    return;
  }
  if (connectionsController_) return;
  auto* window = new ConnectionsWindow();
  window->connectionMenuBuilder = [this](QMenu* menu, const json& entry) {
    if (model_) model_->buildConnectionMenu(menu, entry, false);
  };
  // WA_DeleteOnClose: the pointer clears itself when the window closes, so
  // the next opening makes a fresh one.
  connectionsController_ = window;
}

ConnectionsWindow* AppDelegate::connectionsController() const { return connectionsController_; }

void AppDelegate::showConnections() {
  if (!isLoggedIn()) {
    loginAction();
    return;
  }
  createConnectionsWindowController(false);
  ConnectionsWindow* window = connectionsController_;
  if (!window) return;
  // Beside a tray the window floats above the others; without one it is an
  // ordinary window that carries the status menu. Changing a flag re-creates
  // a shown window: only when it differs.
  QMenu* statusMenu = statusMenuForWindows();
  const bool floating = statusMenu == nullptr;
  if (window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) != floating) {
    window->setWindowFlag(Qt::WindowStaysOnTopHint, floating);
  }
  if (statusMenu) setWindowStatusMenu(window, statusMenu);
  bringWindowToFront(window);
}

void AppDelegate::editMenuAction(const json& entry) {
  showConnections();
  ConnectionsWindow* window = connectionsController_;
  if (!window || !window->isVisible() || !entry.is_object()) return;
  // A bad-settings sheet is waiting for an answer about the selected row.
  if (window->badSettingsSheet() && window->badSettingsSheet()->isVisible()) return;
  const int row = window->rowOfItem(AvailableRootItem(entry));
  if (row < 0) return;
  window->selectRow(row);
  window->updateSelectedItem();
}

void AppDelegate::openPage(const std::string& url) {
  if (options_.openUrl) {
    options_.openUrl(url);
  } else {
    DesktopOpener::open(url);
  }
}

void AppDelegate::helpAction() { openPage(KORIMO_HELP_URL); }

void AppDelegate::homePageAction() { openPage(KORIMO_HOME_URL); }

bool AppDelegate::isLoggedIn() { return serviceClass()->isLoggedIn(); }

void AppDelegate::loginAction() {
  // The account windows open from a later turn of the main loop, never
  // inside the caller's step.
  QPointer<AppDelegate> self(this);
  const bool windows = options_.withAccountWindows;
  mainQueue()->asyncAfter(std::chrono::milliseconds(300), [self, windows] {
    if (!windows) {
      writeLog("login asked for");
      return;
    }
    const bool loggedIn = LoginWindow::showLogin(self ? self->statusMenuForWindows() : nullptr);
    if (self) self->accountWindowClosed(loggedIn);
  });
}

void AppDelegate::signupAction() {
  QPointer<AppDelegate> self(this);
  const bool windows = options_.withAccountWindows;
  mainQueue()->asyncAfter(std::chrono::milliseconds(300), [self, windows] {
    if (!windows) {
      writeLog("sign-up asked for");
      return;
    }
    const bool signedUp = SignupWindow::showSignup(self ? self->statusMenuForWindows() : nullptr);
    if (self) self->accountWindowClosed(signedUp);
  });
}

void AppDelegate::accountWindowClosed(bool succeeded) {
  // Without a tray nothing would be left on screen after a login: the
  // connections window takes over.
  if (succeeded && !terminating_ && statusMenuForWindows()) showConnections();
}

void AppDelegate::watchForPowerOff() {
  // logind announces a shutdown or reboot with PrepareForShutdown(true).
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
              "PrepareForShutdown", this, SLOT(prepareForShutdown(bool)));
}

void AppDelegate::prepareForShutdown(bool starting) {
  if (starting) setRebooting();
}

void AppDelegate::requestQuit() {
  if (terminating_) return;
  QuitState state;
  state.encryptionRunning = encryptionJobRunning();
  state.isRebooting = isRebooting_.load();
  if (!shouldTerminate(state)) return;
  // A stop signal may have started the quit while the questions were open.
  if (terminating_) return;
  beginTermination(false);
}

void AppDelegate::quitWithoutQuestions() {
  if (terminating_) return;
  beginTermination(true);
}

void AppDelegate::beginTermination(bool stopUploads) {
  terminating_ = true;
  if (trayCheck_) trayCheck_->stop();
  if (tray_) tray_->setContextMenu(nullptr);
  if (model_) model_->menu()->setEnabled(false);
  // From here on no volume comes up: queued restores and automatic mounts
  // are skipped, and a mount under way either registered before this (the
  // unmount below takes it down) or is refused.
  autoMount_->close();
  closeMounting();
  QPointer<AppDelegate> self(this);
  const auto deadline = options_.quitUnmountDeadline;
  std::shared_ptr<AutoMountRestore> autoMount = autoMount_;
  globalQueue()->async([self, deadline, stopUploads, autoMount] {
    // The restore or automatic mount running now ends first (bounded): the
    // process ends once the quit is done, whatever still runs.
    if (!autoMount->waitUntilIdle(deadline)) writeLog("restores or mounts still running at quit");
    if (stopUploads) stopUploadsForQuit(deadline);
    const UnmountReport unmounted = unmountAllForQuit(deadline);
    // No volume takes writes any more: the pending uploads left for the next
    // start are flushed, so that it sends them even after a power loss.
    if (unmounted.forced == 0) noteRunEndedDurably(appDelegate().uploadsFolderPath());
    mainQueue()->async([self] {
      if (self) self->finishTermination();
    });
  });
}

void AppDelegate::finishTermination() {
  bool made = false;
  {
    std::lock_guard g(cacheMu_);
    made = cacheFolderMade_;
  }
  // The folder is not made just to be deleted.
  if (made) removeCacheFolder(AppDelegateServices::cacheFolderPath(), true);
  if (tray_) tray_->hide();
  markAlertsShutDown();
  options_.exitLoop();
}

std::optional<bool> AppDelegate::connectionAppleDouble(const ConnectionOptions& options, const std::string& className) {
  return ConnectionSettings::connectionAppleDouble(options, className);
}

void AppDelegate::setConnectionAutoMount(bool on, const ConnectionOptions& options, const std::string& className) {
  ConnectionSettings::setConnectionAutoMount(on, options, className);
}

void AppDelegate::removeConnectionSettings(const ConnectionOptions& options, const std::string& className) {
  ConnectionSettings::removeConnectionSettings(options, className);
}

RDLAnswer AppDelegate::showAlert(RDLAnswer buttons, const std::string& message, const std::string& detail) {
  return alertOnMainThread(buttons, message, detail);
}

void AppDelegate::showNotification(const std::string& title, const std::string& detail) {
  DesktopNotifications::showNotification(title, detail);
}

void AppDelegate::showAboutController() { AboutPanel::showAboutController(); }

void AppDelegate::updateAction() { UpdateChecker::checkForUpdates(true); }

void AppDelegate::changeAutoStart() { PreferenceToggles::changeAutoStart(); }

void AppDelegate::changeAutoMount() { PreferenceToggles::changeAutoMount(); }

void AppDelegate::changeAppleDouble(const std::string& /*preferenceKey*/) { PreferenceToggles::changeAppleDouble(); }

std::vector<std::shared_ptr<EncryptFolderWindowRef>> AppDelegate::encryptControllers() {
  return EncryptionWindows::refs();
}

bool AppDelegate::encryptionJobRunning() { return EncryptionWindows::jobRunning(); }

void AppDelegate::encryptionMenuAction(const std::string& command, const nlohmann::json& entry) {
  if (command == "decrypt") {
    FileManagerRequests::decryptMenuAction(entry);
  } else if (command == "lock") {
    FileManagerRequests::lockMenuAction(entry);
  } else if (command == "unlock") {
    FileManagerRequests::unlockMenuAction(entry);
  } else {
    FileManagerRequests::encryptMenuAction(entry);
  }
}

std::string AppDelegate::cacheFolderPath() {
  std::string path = AppDelegateServices::cacheFolderPath();
  std::lock_guard g(cacheMu_);
  cacheFolderMade_ = true;
  return path;
}

void AppDelegate::revealInFileManager(const std::string& path) {
  // A failure is told to the user (on the GUI thread, like the opening).
  std::string folder = path;
  mainQueue()->async([folder] { DesktopOpener::open(folder); });
}

}  // namespace korimo

// Renders the status menu (logged in, two connections, uploads running,
// waiting and failed; and with the service out of reach), the tray icon's
// three states, the About panel, the login and sign-up windows, the
// connections window (also as it stands in for a missing tray) and the
// encryption windows (encrypt, unlock with its hint shown, decrypt, welcome)
// to PNG files for review (its settings live in a throwaway home folder):
//   korimo-screens OUTPUT_FOLDER
// Run it under a virtual display (xvfb-run) or with QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/AboutPanel.h"
#include "app/StatusMenuModel.h"
#include "app/TrayIcons.h"
#include "app/UploadCommands.h"
#include "engine/ConnectionSettings.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "encryption/windows/DecryptFolderWindow.h"
#include "encryption/windows/EncryptDemoWindow.h"
#include "encryption/windows/EncryptFolderWindow.h"
#include "encryption/windows/HintPopover.h"
#include "encryption/windows/UnlockFolderWindow.h"
#include "windows/ConnectionsWindow.h"
#include "windows/LoginWindow.h"
#include "windows/SignupWindow.h"
#include "windows/StatusMenuBar.h"
#include "startup/CoreServices.h"

namespace {

class ShownHandler : public korimo::StatusMenuHandler {
 public:
  bool isLoggedIn() override { return true; }
};

nlohmann::json entry(const std::string& bucket, const std::string& label) {
  return {{"MountFSClassName", "KorimoConnection"},
          {"MountFSOptions", {{"remotePath", "/" + bucket}}},
          {"MountFSLabel", label}};
}

bool save(QWidget* widget, const QString& file) {
  widget->adjustSize();
  widget->show();
  QApplication::processEvents();
  const bool ok = widget->grab().save(file);
  widget->hide();
  if (!ok) std::fprintf(stderr, "could not write %s\n", file.toLocal8Bit().constData());
  return ok;
}

// The encryption windows of a folder "Documents" (no connection behind them).
bool saveEncryptionWindows(const QString& folder) {
  bool ok = true;
  korimo::EncryptFolderWindow encrypt;
  encrypt.folder = "/Documents";
  ok = save(encrypt.window(), folder + "/encrypt-folder.png") && ok;

  korimo::DecryptFolderWindow decrypt;
  decrypt.folder = "/Documents";
  ok = save(decrypt.window(), folder + "/decrypt-folder.png") && ok;

  korimo::UnlockFolderWindow unlock;
  unlock.folder = "/Documents";
  ok = save(unlock.window(), folder + "/unlock-folder.png") && ok;

  // The hint popover as it shows below the password field after a wrong
  // password: drawn onto the unlock window at its place.
  QDialog* window = unlock.window();
  window->adjustSize();
  window->show();
  QApplication::processEvents();
  unlock.presentHintPopover("The name of our first cat");
  QApplication::processEvents();
  QPixmap shot = window->grab();
  if (auto* pop = unlock.hintPopover()) {
    const QPoint at = unlock.pass->mapTo(window, QPoint(0, unlock.pass->height()));
    QPixmap popped = pop->grab();
    QPixmap canvas(shot.width(), std::max(shot.height(), at.y() + popped.height()));
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    painter.drawPixmap(0, 0, shot);
    painter.drawPixmap(at, popped);
    painter.end();
    shot = canvas;
  }
  window->hide();
  ok = shot.save(folder + "/hint-popover.png") && ok;

  korimo::EncryptDemoWindow welcome;
  ok = save(&welcome, folder + "/encryption-welcome.png") && ok;
  return ok;
}

// The three tray states (idle, uploading, failed) at the sizes panels use,
// on a light panel, a dark panel and a highlighted menu row.
bool saveTrayIcons(const QString& file) {
  const korimo::TrayState states[] = {korimo::TrayState::idle, korimo::TrayState::uploading,
                                      korimo::TrayState::failed};
  const int sizes[] = {16, 22, 32, 48};
  const QColor backgrounds[] = {QColor("#f2f2f2"), QColor("#2b2b2b"), QColor("#3daee9")};
  const int cell = 56;
  QPixmap sheet(cell * 12, cell * 3);
  QPainter painter(&sheet);
  for (int row = 0; row < 3; ++row) {
    painter.fillRect(0, row * cell, sheet.width(), cell, backgrounds[row]);
    int column = 0;
    for (korimo::TrayState state : states) {
      const QIcon icon = korimo::trayIcon(state);
      for (int size : sizes) {
        const QPoint at(column * cell + (cell - size) / 2, row * cell + (cell - size) / 2);
        painter.drawPixmap(at, icon.pixmap(size, size));
        ++column;
      }
    }
  }
  painter.end();
  const bool ok = sheet.save(file);
  if (!ok) std::fprintf(stderr, "could not write %s\n", file.toLocal8Bit().constData());
  return ok;
}

}  // namespace

// An account with three buckets, two of them saved as connections.
void fakeAccount() {
  using nlohmann::json;
  const std::vector<std::pair<std::string, std::string>> saved = {{"photos", "Photos"}, {"projects", "Projects"}};
  korimo::korimoConnectionClass();
  korimo::KorimoShellHooks hooks;
  hooks.connectionLabel = [](const korimo::ConnectionOptions& options, const std::string& className) {
    return korimo::ConnectionSettings::connectionLabel(options, className);
  };
  korimo::setKorimoShellHooks(hooks);
  korimo::synchronizedOn(korimo::availableBucketsLock(), [] {
    korimo::sharedCredentials().AccessKeyId = "AKSCREENS";
    korimo::availableBuckets() = {"photos", "projects", "archive"};
  });
  korimo::synchronizedOn(korimo::bucketSettingsLock(), [&] {
    korimo::savedBucketSettings() = json::array();
    for (const auto& [bucket, label] : saved) {
      const json options = {{"remotePath", "/" + bucket}};
      korimo::savedBucketSettings().push_back(options);
      korimo::ConnectionSettings::setConnectionLabel(label, options, "KorimoConnection");
    }
  });
}

int main(int argc, char** argv) {
  korimo::installCoreServices();
  // Nothing of the user's own settings is read or written.
  QTemporaryDir home;
  if (!home.isValid()) return 1;
  ::setenv("HOME", home.path().toLocal8Bit().constData(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() + "/.config").toLocal8Bit().constData(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() + "/.local/share").toLocal8Bit().constData(), 1);
  ::setenv("XDG_CACHE_HOME", (home.path() + "/.cache").toLocal8Bit().constData(), 1);
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  ShownHandler handler;
  korimo::korimoConnectionClass();  // its items show its icon
  korimo::StatusMenuModel model(handler, true);
  model.updateMenu(nlohmann::json::array({entry("korimo--cloud-6f1c2a9e-3b7d-4c1e-9a2f-5d8e7b6c4a10", "Korimo Cloud"),
                                          entry("korimo-immutable-cloud-6f1c2a9e-3b7d-4c1e-9a2f-5d8e7b6c4a10",
                                                "Korimo Immutable Cloud")}),
                   2);
  model.setUploadCounts({.known = 2, .uploads = 3, .waiting = 1, .failed = 1});
  model.validateSkeleton();
  // The first connection's row highlighted, as under the pointer.
  model.menu()->setActiveAction(model.connectionItems().value(0));
  bool ok = save(model.menu(), folder + "/status-menu.png");
  // The service out of reach: the line that says so.
  model.setServiceOutage(true, "korimo.cloud");
  model.setUploadCounts({.known = 2, .uploads = 0, .waiting = 2, .failed = 0});
  ok = save(model.menu(), folder + "/status-menu-outage.png") && ok;
  ok = saveTrayIcons(folder + "/tray-icons.png") && ok;
  korimo::AboutPanel about;
  ok = save(&about, folder + "/about.png") && ok;
  korimo::LoginWindow login;
  ok = save(&login, folder + "/login.png") && ok;
  korimo::SignupWindow signup;
  ok = save(&signup, folder + "/signup.png") && ok;
  fakeAccount();
  korimo::ConnectionsWindow connections;
  connections.selectRow(0);
  connections.resize(720, 420);
  connections.show();
  QApplication::processEvents();
  ok = connections.grab().save(folder + "/connections.png") && ok;
  connections.clearSelection();
  QApplication::processEvents();
  ok = connections.grab().save(folder + "/connections-empty.png") && ok;
  // On a desktop without a tray the window carries the status menu.
  model.menu()->setTitle(QStringLiteral("Korimo"));
  korimo::setWindowStatusMenu(&connections, model.menu());
  connections.selectRow(0);
  QApplication::processEvents();
  ok = connections.grab().save(folder + "/connections-no-tray.png") && ok;
  ok = saveEncryptionWindows(folder) && ok;
  return ok ? 0 : 1;
}

/*
 * Builds a window without a progress window and runs the unlock as one round trip: the GUI thread
 * reads the fields and disables the controls, a worker asks the connection, and a queued call
 * brings the outcome back. Success closes the window, while a busy folder or a refused password
 * returns it to editing.
 */
#include "encryption/windows/UnlockFolderWindow.h"

#include <QCheckBox>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "encryption/windows/EncryptionWindows.h"
#include "encryption/windows/WindowParts.h"
#include "engine/baseConnection.h"
#include "engine/crypt/CryptJobSupport.h"
#include "foundation/DispatchQueue.h"
#include "windows/FieldFrame.h"
#include "windows/MyButton.h"

namespace korimo {

void UnlockFolderWindow::buildWindows(QDialog* main) {
  auto* layout = new QVBoxLayout(main);
  title = windowLabel(main, "title", true);
  title2 = windowLabel(main, "title2");
  passLabel = windowLabel(main, "passLabel");
  pass = passwordField(main, "pass");
  save2keychain = checkBox(main, "save2keychain");
  progress2 = busyIndicator(main, "progress2");
  refusal = refusalLabel(main);
  cancel = plainButton(main, "cancel");
  encrypt = primaryButton(main, "encrypt");
  for (QWidget* w : std::initializer_list<QWidget*>{title, title2, passLabel, new FieldFrame(pass, main), save2keychain,
                                                     progress2, refusal}) {
    layout->addWidget(w);
  }
  layout->addLayout(buttonRow(cancel, encrypt));
  connectActions();
}

void UnlockFolderWindow::windowDidLoad() {
  // The base set-up goes first so that the texts and states below have the last word. It all runs
  // again after a wrong password, which turns the controls disabled by unlockAction() back on.
  EncryptFolderWindow::windowDidLoad();
  encrypt->setEnabled(!pass->text().isEmpty());
  cancel->setEnabled(true);
  save2keychain->setEnabled(true);
  encrypt->setText(buttonTitle("menu_unlock"));
  cancel->setText(buttonTitle("button-cancel"));
  setCloseButtonEnabled(true);
  title->setText(formatted("unlock_window_title", {folderName}));
  window()->setWindowTitle(L("menu_unlock"));
  title2->setText(L("unlock_window_detail"));
}

void UnlockFolderWindow::unlockAction() {
  if (!cn || !folder) return;
  if (!EncryptionWindows::checkInternetConnection()) return;
  const std::string password = pass->text().toStdString();
  for (QWidget* w : std::initializer_list<QWidget*>{encrypt, cancel, save2keychain}) w->setEnabled(false);
  setCloseButtonEnabled(false);
  refusal->setVisible(false);
  const bool save = save2keychain->isChecked();
  processing = true;
  // An equal minimum and maximum of 0 makes the bar show activity instead of a percentage.
  progress2->setRange(0, 0);
  progress2->setVisible(true);

  auto connection = cn;
  const std::string where = *folder;
  // The worker uses copies and never follows this pointer; it is tested and used back on the GUI
  // thread, where it is null if the controller has been deleted.
  QPointer<UnlockFolderWindow> self(this);
  globalQueue()->async([connection, where, password, save, self] {
    // A folder job in or around the folder: the unlock would be refused
    // whatever the password, so the window says why instead.
    if (connection->cryptJobNear(where)) {
      const std::string reason = localizedFormat("unlock_folder_busy", {folderDisplayName(*connection, where)});
      QMetaObject::invokeMethod(
          qApp, [self, reason] {
            if (self) self->showRefusal(reason);
          },
          Qt::QueuedConnection);
      return;
    }
    const bool unlocked = connection->unlockFolder(where, password);
    // Saved only after the folder accepted it, so a wrong password never reaches the secret store.
    if (unlocked && save) connection->setSavedFolderPassword(where, password);
    // Posted to the application object rather than the controller, which may be gone by now.
    QMetaObject::invokeMethod(
        qApp, [self, unlocked] {
          if (!self) return;
          if (unlocked) {
            self->window()->close();
          } else {
            self->handleWrongPassword();
          }
        },
        Qt::QueuedConnection);
  });
}

// The cancel button is disabled while the worker runs, so there is nothing to stop here.
void UnlockFolderWindow::cancelAction() { window()->close(); }

}  // namespace korimo

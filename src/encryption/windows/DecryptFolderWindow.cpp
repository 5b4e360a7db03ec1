/*
 * Turns the inherited encrypt window into one that decrypts: it builds a smaller set of controls
 * into the same fields and replaces the start action. A click locks the controls on the GUI
 * thread, then one global-queue task reserves the folder, tests the password and runs the job,
 * posting its outcomes back to the windows. The reservation is held from before the password test
 * until the job has returned, and every way out of the task releases it.
 */
#include "encryption/windows/DecryptFolderWindow.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "encryption/EncryptionStart.h"
#include "encryption/windows/EncryptionWindows.h"
#include "encryption/windows/WindowParts.h"
#include "engine/baseConnection.h"
#include "engine/crypt/CryptJobSupport.h"
#include "foundation/DispatchQueue.h"
#include "windows/FieldFrame.h"
#include "windows/MyButton.h"

namespace korimo {

void DecryptFolderWindow::buildWindows(QDialog* main) {
  auto* layout = new QVBoxLayout(main);
  title = windowLabel(main, "title", true);
  title2 = windowLabel(main, "title2");
  passLabel = windowLabel(main, "passLabel");
  pass = passwordField(main, "pass");
  progress2 = busyIndicator(main, "progress2");
  refusal = refusalLabel(main);
  cancel = plainButton(main, "cancel");
  encrypt = primaryButton(main, "encrypt");
  for (QWidget* w :
       std::initializer_list<QWidget*>{title, title2, passLabel, new FieldFrame(pass, main), progress2, refusal}) {
    layout->addWidget(w);
  }
  layout->addLayout(buttonRow(cancel, encrypt));
  // Connects the controls that exist by now, so it must follow their creation. The encrypt button
  // reaches decryptAction through the overridden encryptAction.
  connectActions();
  buildProgressWindow();
}

void DecryptFolderWindow::windowDidLoad() {
  // Must come first: it computes folderName for the title below and gives both windows encrypt
  // titles that the next lines replace.
  EncryptFolderWindow::windowDidLoad();
  window()->setWindowTitle(L("menu_decrypt"));
  progressWindow->setWindowTitle(L("menu_decrypt"));
  title2->setText(L("decrypt_window_detail"));
  title->setText(formatted("decrypt_window_title", {folderName}));
  progressTitle->setText(title->text());
  encrypt->setText(buttonTitle("menu_decrypt"));
}

void DecryptFolderWindow::decryptAction() {
  if (!cn || !folder) return;
  if (!EncryptionWindows::checkInternetConnection()) return;
  const std::string password = pass->text().toStdString();
  for (QWidget* w : std::initializer_list<QWidget*>{encrypt, cancel, pass}) w->setEnabled(false);
  setCloseButtonEnabled(false);
  refusal->setVisible(false);
  // Cleared before the task is queued, so that a cancel left from an earlier run cannot stop this
  // one.
  cancelled_->store(false);
  processing = true;
  progress2->setRange(0, 0);
  progress2->setVisible(true);

  auto connection = cn;
  const std::string where = *folder;
  auto client = startClient();
  QPointer<DecryptFolderWindow> self(this);
  globalQueue()->async([connection, where, password, client, self] {
    // Never over a job (or a start) in the folder, inside it or around it:
    // the folder is this decryption's until it has ended.
    if (!connection->reserveCryptJob(where)) {
      const std::string reason = localizedFormat("decrypt_folder_busy", {folderDisplayName(*connection, where)});
      QMetaObject::invokeMethod(
          qApp, [self, reason] {
            if (self) self->showRefusal(reason);
          },
          Qt::QueuedConnection);
      return;
    }
    FolderKey key = connection->checkFolderPassword(where, password);
    if (!key) {
      connection->releaseCryptJob(where);
      QMetaObject::invokeMethod(
          qApp, [self] {
            if (self) self->handleWrongPassword();
          },
          Qt::QueuedConnection);
      return;
    }
    client->showProgressWindow();
    CryptJobReport report =
        connection->decryptFolder(where, key.crypto, key.namesEncrypted,
                                  [client](std::int64_t done, std::int64_t total, std::int64_t number,
                                           std::int64_t count, const std::string& name) {
                                    return client->jobProgress(done, total, number, count, name);
                                  });
    // Released before the window hears of the end, so the folder is free again once the user sees
    // the result.
    connection->releaseCryptJob(where);
    // A cancel sends an empty text, which closes the progress window instead of showing a failure.
    client->closeProgressWindow(report.cancelled ? std::string() : report.failure);
  });
}

}  // namespace korimo

// The decrypt-folder window: the password of an encrypted folder, tested on
// a worker; when it opens the marker, the main window gives way to the
// progress window while the decryption job runs on that worker. A refused
// password is answered as in the unlock window (shake and hint).
//
// The folder's saved password is not deleted here: the job deletes it when
// the folder has become plain, and keeps it while anything stays
// encrypted.
//
// Threading: GUI thread; the test and the job run on the global queue and
// post every change of the windows back in order. No locks of its own.
#pragma once

#include "encryption/windows/EncryptFolderWindow.h"

namespace korimo {

class DecryptFolderWindow : public EncryptFolderWindow {
  Q_OBJECT

 public:
  using EncryptFolderWindow::EncryptFolderWindow;

  void windowDidLoad() override;
  void encryptAction() override { decryptAction(); }
  void decryptAction();

 protected:
  void buildWindows(QDialog* main) override;
};

}  // namespace korimo

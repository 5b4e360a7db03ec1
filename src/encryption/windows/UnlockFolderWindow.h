// The unlock-folder window: the password of a locked encrypted folder, an
// option to save it, and the unlock on a worker. A refused password clears
// the field, shakes the window and shows the folder's hint.
//
// Threading: GUI thread; the unlock and the secret-store write run on the
// global queue and post their outcome back. No locks of its own.
#pragma once

#include "encryption/windows/EncryptFolderWindow.h"

namespace korimo {

class UnlockFolderWindow : public EncryptFolderWindow {
  Q_OBJECT

 public:
  using EncryptFolderWindow::EncryptFolderWindow;

  void windowDidLoad() override;
  void encryptAction() override { unlockAction(); }
  void unlockAction();
  void cancelAction() override;

 protected:
  void buildWindows(QDialog* main) override;
};

}  // namespace korimo

/*
 * Keeps the program running without windows and disables the tray menu around modal dialogs.
 */
#include "app/RDLApplication.h"

#include <QDialog>

namespace korimo {

RDLApplication::RDLApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setQuitOnLastWindowClosed(false);
}

int RDLApplication::runModalForWindow(QDialog& dialog) {
  // A guarded pointer, because the menu may be deleted while exec() runs its event loop.
  QPointer<QMenu> menu = statusMenu_;
  if (menu) {
    menu->close();
    menu->setEnabled(false);
  }
  int result = dialog.exec();
  if (menu) menu->setEnabled(true);
  return result;
}

}  // namespace korimo

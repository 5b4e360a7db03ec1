// The application object. While a window runs modally through it, the tray
// menu is closed and cannot be opened, so no menu command starts under a
// modal window.
//
// GUI thread only; no locks.
#pragma once

#include <QApplication>
#include <QMenu>
#include <QPointer>

class QDialog;

namespace korimo {

class RDLApplication : public QApplication {
  Q_OBJECT
 public:
  RDLApplication(int& argc, char** argv);
  // The tray menu to close and disable during modal runs.
  void setStatusMenu(QMenu* menu) { statusMenu_ = menu; }
  // Runs `dialog` modally and answers its result.
  int runModalForWindow(QDialog& dialog);

 private:
  QPointer<QMenu> statusMenu_;
};

}  // namespace korimo

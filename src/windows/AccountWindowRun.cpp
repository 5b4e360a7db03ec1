/*
 * Runs one account window at a time and makes the caller wait in a nested event loop, which keeps
 * handling events for the rest of the program. The window is remembered in a QPointer, which turns
 * null by itself when the window is deleted, so nothing here resets it.
 */
#include "windows/AccountWindowRun.h"

#include <QDialog>
#include <QEventLoop>
#include <QPointer>

#include "windows/StatusMenuBar.h"
#include "windows/WindowFront.h"

namespace korimo {

namespace {

QPointer<QDialog>& openWindow() {
  static QPointer<QDialog> window;
  return window;
}

}  // namespace

QDialog* openAccountWindow() { return openWindow().data(); }

bool raiseOpenAccountWindow() {
  QDialog* window = openWindow().data();
  if (!window) return false;
  bringWindowToFront(window);
  return true;
}

bool runAccountWindow(QDialog* window, QMenu* statusMenu) {
  if (!window) return false;
  if (openWindow()) {
    delete window;
    raiseOpenAccountWindow();
    return false;
  }
  openWindow() = window;
  if (statusMenu) setWindowStatusMenu(window, statusMenu);
  // Stays false when the window is destroyed without finishing.
  bool accepted = false;
  QEventLoop loop;
  QObject::connect(window, &QDialog::finished, &loop, [&loop, &accepted](int result) {
    accepted = result == QDialog::Accepted;
    loop.quit();
  });
  // A window deleted without finishing (the program ends) ends the wait too.
  QObject::connect(window, &QObject::destroyed, &loop, &QEventLoop::quit);
  window->setWindowModality(Qt::NonModal);
  bringWindowToFront(window);
  loop.exec();
  return accepted;
}

}  // namespace korimo

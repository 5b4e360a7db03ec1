/*
 * Clears the minimised bit while keeping the other state bits, then shows, raises and activates
 * the window.
 */
#include "windows/WindowFront.h"

#include <QWidget>

namespace korimo {

void bringWindowToFront(QWidget* window) {
  if (!window) return;
  if (window->isMinimized()) {
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  }
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace korimo

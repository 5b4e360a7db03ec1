#include "windows/StatusMenuBar.h"

#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

namespace korimo {

QMenuBar* windowStatusMenuBar(QWidget* window) {
  return window ? window->findChild<QMenuBar*>(QStringLiteral("statusMenuBar"), Qt::FindDirectChildrenOnly) : nullptr;
}

void setWindowStatusMenu(QWidget* window, QMenu* menu) {
  if (!window || !window->layout()) return;
  QMenuBar* bar = windowStatusMenuBar(window);
  if (!menu) {
    if (bar) {
      window->layout()->setMenuBar(nullptr);
      delete bar;
    }
    return;
  }
  if (bar && bar->actions().contains(menu->menuAction())) return;
  if (!bar) {
    bar = new QMenuBar(window);
    bar->setObjectName(QStringLiteral("statusMenuBar"));
    // The bar belongs to the window even where the desktop has a global
    // menu bar of its own.
    bar->setNativeMenuBar(false);
    window->layout()->setMenuBar(bar);
  }
  bar->clear();
  bar->addMenu(menu);
}

}  // namespace korimo

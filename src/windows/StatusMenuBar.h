// The status menu in a window's own menu bar: where the desktop has no tray,
// the window that stands in for it (connections or login) carries the
// tray's menu, so About, Preferences, Log out and Quit stay in reach.
//
// GUI thread only; no locks.
#pragma once

class QMenu;
class QMenuBar;
class QWidget;

namespace korimo {

// Puts `menu` into a menu bar (object name "statusMenuBar") at the top of
// `window`'s layout; with a null menu the bar goes. Calling it again with
// the same menu changes nothing.
void setWindowStatusMenu(QWidget* window, QMenu* menu);

// The window's status menu bar, or null.
QMenuBar* windowStatusMenuBar(QWidget* window);

}  // namespace korimo

// How the login and sign-up windows run: shown as ordinary windows (not
// application-modal, so the tray icon and its menu keep working while one
// is open), with the caller waiting in a local event loop until the window
// closes. Only one account window is open at a time: asking for another
// while one is open brings the open one forward instead.
//
// GUI thread only; the open window is remembered in a process-wide pointer
// touched only there. No locks.
#pragma once

class QDialog;
class QMenu;

namespace korimo {

// The account window that is open now, or null.
QDialog* openAccountWindow();

// Brings the open account window to the front; false when there is none.
bool raiseOpenAccountWindow();

// Shows `window` (made with WA_DeleteOnClose), with `statusMenu` in its
// menu bar when given, and returns when it has closed: true when it was
// accepted. When another account window is open, `window` is dropped, the
// open one is raised and the answer is false.
bool runAccountWindow(QDialog* window, QMenu* statusMenu);

}  // namespace korimo

// Bringing a window to the user: shown, out of the minimised state (the
// window manager maps it again), raised and activated. show(), raise() and
// activateWindow() alone leave a minimised window minimised.
//
// GUI thread only; no state.
#pragma once

class QWidget;

namespace korimo {

// Shows `window` normal when it is minimised (a maximised or full-screen
// window stays so), raises and activates it. Nothing for null.
void bringWindowToFront(QWidget* window);

}  // namespace korimo

// A message box without an icon lays its texts out from the left margin.
// QMessageBox keeps an indent where the icon would be even when there is
// none, so an alert without one shows an empty column at its left. Call it
// after the last change that rebuilds the box's layout (icon, texts, check
// box), just before the box is shown. GUI thread.
#pragma once

class QMessageBox;

namespace korimo {

void dropEmptyIconColumn(QMessageBox* box);

}  // namespace korimo

// The two tray images: the program icon while no connection is known, and
// the same with a transfer mark while one is. Loaded from the installed data
// folder (icons/korimo.png), drawn when it is missing. GUI thread only.
#pragma once

#include <QIcon>

namespace korimo {

QIcon menuBarIcon();
QIcon menuBarUploadIcon();

}  // namespace korimo

// The tray images, one per state: idle (the program icon), uploading (a
// green arrow on it) and failed (a red mark on it: uploads failed or the
// service cannot be reached). Each is loaded in every size the data folder
// holds (icons/png/korimo[-state]-N.png), so the panel picks a sharp one; a
// state whose images are missing is drawn. GUI thread only.
#pragma once

#include <QIcon>

namespace korimo {

enum class TrayState { idle, uploading, failed };

QIcon trayIcon(TrayState state);

}  // namespace korimo

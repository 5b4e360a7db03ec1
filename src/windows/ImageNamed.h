// Images of the application's data folder by name: "<data>/images/<name>.png".
//
// Threading: GUI thread only (QPixmap). The cache is a plain function-local
// table used from that thread alone, so it has no lock.
#pragma once

#include <QPixmap>
#include <QString>

namespace korimo {

// The image named `name`, loaded once and then answered from the cache; a
// null pixmap when the data folder or the file is missing or unreadable
// (also remembered, the data folder does not change while running).
QPixmap imageNamed(const QString& name);

}  // namespace korimo

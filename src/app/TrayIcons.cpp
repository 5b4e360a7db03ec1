#include "app/TrayIcons.h"

#include <QPainter>
#include <QPixmap>

#include <filesystem>

#include "platform/resources/DataDirectory.h"

namespace korimo {

namespace {

QPixmap basePixmap() {
  QPixmap pixmap;
  if (auto data = platform::dataDirectory()) {
    pixmap.load(QString::fromStdString((*data / "icons" / "korimo.png").string()));
  }
  if (pixmap.isNull()) {
    pixmap = QPixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(40, 110, 200));
    painter.drawRoundedRect(QRectF(3, 7, 26, 18), 8, 8);
  }
  return pixmap.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

QIcon menuBarIcon() { return QIcon(basePixmap()); }

QIcon menuBarUploadIcon() {
  QPixmap pixmap = basePixmap();
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(255, 149, 0));
  painter.drawEllipse(QRectF(pixmap.width() - 14, pixmap.height() - 14, 13, 13));
  return QIcon(pixmap);
}

}  // namespace korimo

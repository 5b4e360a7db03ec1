/*
 * Assembles the tray icon for a state from PNG files, trying each listed size and passing over
 * those that do not load. Only when not one of them was usable is a single 32 by 32 pixmap painted
 * instead.
 */
#include "app/TrayIcons.h"

#include <QPainter>
#include <QPixmap>

#include <filesystem>

#include "platform/resources/DataDirectory.h"

namespace korimo {

namespace {

constexpr int traySizes[] = {16, 22, 24, 32, 48, 64};

const char* stateSuffix(TrayState state) {
  switch (state) {
    case TrayState::uploading: return "-uploading";
    case TrayState::failed: return "-failed";
    case TrayState::idle: break;
  }
  return "";
}

// Drawn when the data folder lacks the images: a tile with a dark edge and,
// for the two busy states, a coloured disc in its corner.
QPixmap drawnPixmap(TrayState state) {
  QPixmap pixmap(32, 32);
  // A new QPixmap has undefined content, so it is cleared before the tile with its rounded corners
  // is painted.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(11, 42, 87), 2));
  painter.setBrush(QColor(40, 110, 200));
  painter.drawRoundedRect(QRectF(2, 2, 28, 28), 7, 7);
  if (state != TrayState::idle) {
    painter.setPen(QPen(Qt::white, 1.5));
    painter.setBrush(state == TrayState::failed ? QColor(211, 38, 28) : QColor(28, 154, 72));
    painter.drawEllipse(QRectF(17, 17, 13, 13));
  }
  return pixmap;
}

}  // namespace

QIcon trayIcon(TrayState state) {
  QIcon icon;
  if (auto data = platform::dataDirectory()) {
    for (int size : traySizes) {
      // For `failed` at size 22 the name is korimo-failed-22.png; idle has an empty suffix, which
      // gives korimo-22.png.
      const std::filesystem::path file =
          *data / "icons" / "png" / ("korimo" + std::string(stateSuffix(state)) + "-" + std::to_string(size) + ".png");
      QPixmap pixmap;
      if (pixmap.load(QString::fromStdString(file.string()))) icon.addPixmap(pixmap);
    }
  }
  if (icon.isNull()) icon.addPixmap(drawnPixmap(state));
  return icon;
}

}  // namespace korimo

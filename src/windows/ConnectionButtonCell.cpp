/*
 * Paints a push button by hand instead of leaving it to the widget style. The pressed state
 * decides which set of slice names is used, and a change of it repaints through paintEvent(). The
 * title's rectangle is derived from the image's, and sizeHint() adds up the same constants, so
 * layout and painting agree as long as they are changed together.
 */
#include "windows/ConnectionButtonCell.h"

#include <QPainter>

#include "windows/ImageNamed.h"
#include "windows/ThreePartImage.h"

namespace korimo {
namespace {

QString sliceName(const char* part, bool pressed) {
  QString name = QStringLiteral("connection-manager-button-") + QLatin1String(part);
  if (pressed) name += QStringLiteral("-highlighted");
  return name;
}

}  // namespace

ConnectionButtonCell::ConnectionButtonCell(QWidget* parent) : ConnectionButtonCell(QString(), parent) {}

ConnectionButtonCell::ConnectionButtonCell(const QString& title, QWidget* parent) : QPushButton(title, parent) {
  connect(this, &QAbstractButton::pressed, this, [this] { setPressed(true); });
  connect(this, &QAbstractButton::released, this, [this] { setPressed(false); });
}

QRect ConnectionButtonCell::imageRectForBounds(const QRect& /*bounds*/) {
  return QRect(inset, inset, imageSize, imageSize);
}

QRect ConnectionButtonCell::titleRectForBounds(const QRect& bounds) {
  // QRect::right() is the last pixel inside, hence the + 1: the image spans x 8 to 43, so the
  // title starts at 43 + 1 + 6 = 50. In a button 260 wide it gets 260 - 50 - 8 = 202; one narrower
  // than 58 gets 0 rather than a negative width.
  const int x = imageRectForBounds(bounds).right() + 1 + titleGap;
  return QRect(x, bounds.y(), std::max(0, bounds.width() - x - inset), bounds.height());
}

QString ConnectionButtonCell::leftSliceName() const { return sliceName("left", pressed_); }
QString ConnectionButtonCell::centerSliceName() const { return sliceName("center", pressed_); }
QString ConnectionButtonCell::rightSliceName() const { return sliceName("right", pressed_); }

void ConnectionButtonCell::setPressed(bool pressed) {
  if (pressed == pressed_) return;
  pressed_ = pressed;
  repaint();
}

QSize ConnectionButtonCell::sizeHint() const {
  const int textWidth = fontMetrics().horizontalAdvance(text());
  return QSize(inset + imageSize + titleGap + textWidth + inset, imageSize + 2 * inset);
}

void ConnectionButtonCell::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  const QRect bounds = rect();
  drawThreePartImage(painter, bounds, imageNamed(leftSliceName()), imageNamed(centerSliceName()),
                     imageNamed(rightSliceName()), QPainter::CompositionMode_SourceOver);

  if (!icon().isNull()) {
    const QRect imageRect = imageRectForBounds(bounds);
    icon().paint(&painter, imageRect, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
  }
  const QRect titleRect = titleRectForBounds(bounds);
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
  // A title wider than its rectangle is cut with an ellipsis, since sizeHint() is no guarantee.
  const QString title = fontMetrics().elidedText(text(), Qt::ElideRight, titleRect.width());
  painter.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter, title);
}

}  // namespace korimo

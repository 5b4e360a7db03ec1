/*
 * Splits a frame into two caps and a stretched middle, working in device-independent pixels, and
 * restores the painter when done.
 */
#include "windows/ThreePartImage.h"

namespace korimo {
namespace {

// Width in device-independent pixels (images may carry a pixel ratio).
qreal logicalWidth(const QPixmap& image) {
  if (image.isNull()) return 0;
  return image.width() / image.devicePixelRatio();
}

}  // namespace

void drawThreePartImage(QPainter& painter, const QRect& frame, const QPixmap& startCap,
                        const QPixmap& centerFill, const QPixmap& endCap,
                        QPainter::CompositionMode mode, qreal opacity) {
  if (frame.isEmpty()) return;
  painter.save();
  painter.setCompositionMode(mode);
  painter.setOpacity(opacity);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);

  // QRectF::right() is left plus width, while QRect::right() is one less, which would shift the
  // right cap by a pixel.
  const QRectF area(frame);
  qreal left = logicalWidth(startCap);
  qreal right = logicalWidth(endCap);
  if (left + right > area.width()) {
    // Caps 10 and 30 wide in a frame of 20 scale by 0.5 to 5 and 15, leaving a middle of 0. The
    // sum exceeds a positive width here, so it cannot be zero.
    const qreal scale = area.width() / (left + right);
    left *= scale;
    right *= scale;
  }
  if (!startCap.isNull() && left > 0)
    painter.drawPixmap(QRectF(area.left(), area.top(), left, area.height()), startCap, startCap.rect());
  if (!endCap.isNull() && right > 0)
    painter.drawPixmap(QRectF(area.right() - right, area.top(), right, area.height()), endCap,
                       endCap.rect());
  const qreal middle = area.width() - left - right;
  if (!centerFill.isNull() && middle > 0)
    painter.drawPixmap(QRectF(area.left() + left, area.top(), middle, area.height()), centerFill,
                       centerFill.rect());
  painter.restore();
}

}  // namespace korimo

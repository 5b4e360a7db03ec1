#include "windows/MyButton.h"

#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

#include "windows/ThreePartImage.h"

namespace korimo {
namespace {

// Room around the title inside the images.
constexpr int horizontalPadding = 16;
constexpr int verticalPadding = 8;

}  // namespace

MyButton::MyButton(QWidget* parent) : QPushButton(parent) {}

MyButton::MyButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {}

QFont MyButton::titleFont(const QFont& base) {
  QFont font = base;
  font.setPointSizeF(14);
  font.setBold(true);
  return font;
}

void MyButton::drawCellTitle(QPainter& painter, const QRect& frame, const QString& title,
                             const QColor& color) {
  painter.save();
  painter.setFont(titleFont(painter.font()));
  painter.setPen(color);
  painter.drawText(frame, Qt::AlignCenter | Qt::TextShowMnemonic, title);
  painter.restore();
}

QSize MyButton::sizeHint() const {
  const QFontMetrics metrics(titleFont(font()));
  QSize size = QPushButton::sizeHint();
  QString title = text();
  title.replace(QLatin1String("&&"), QLatin1String("&"));
  size.setWidth(std::max(size.width(), metrics.horizontalAdvance(title) + 2 * horizontalPadding));
  int height = metrics.height() + 2 * verticalPadding;
  for (const QPixmap* image : {&imageC_, &disabledImageC_})
    if (!image->isNull()) height = std::max(height, qRound(image->height() / image->devicePixelRatio()));
  size.setHeight(std::max(size.height(), height));
  return size;
}

QSize MyButton::minimumSizeHint() const { return sizeHint(); }

void MyButton::paintEvent(QPaintEvent* /*event*/) {
  const bool enabled = isEnabled();
  const QPixmap& left = enabled ? imageL_ : disabledImageL_;
  const QPixmap& center = enabled ? imageC_ : disabledImageC_;
  const QPixmap& right = enabled ? imageR_ : disabledImageR_;

  if (left.isNull() && center.isNull() && right.isNull()) {
    // No images for this state: the standard bezel, with the title in the
    // button style's own colour (white would not show on it).
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    painter.drawControl(QStyle::CE_PushButtonBevel, option);
    const QRect contents = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    drawCellTitle(painter, contents, text(),
                  palette().color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    return;
  }

  QPainter painter(this);
  // Source-over: the button's own backing (a grab, a translucent window) may
  // be transparent, and source-atop would then leave the images out.
  drawThreePartImage(painter, rect(), left, center, right, QPainter::CompositionMode_SourceOver);
  drawCellTitle(painter, rect(), text(), Qt::white);
}

}  // namespace korimo

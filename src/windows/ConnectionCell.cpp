/*
 * Builds a list row from three labels in a grid and recolours it on request. setBackgroundStyle()
 * is where the colours and the icon's opacity are applied, and it reads the disabled flag at that
 * moment, so the flag must be set before the style. The opacity is kept in a graphics effect on
 * the icon's label, where imageAlpha() reads it back.
 */
#include "windows/ConnectionCell.h"

#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QLabel>
#include <QPalette>

namespace korimo {
namespace {

void setTextColour(QLabel* label, const QColor& colour) {
  if (!label) return;
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::Text, colour);
  label->setPalette(palette);
}

void setImageAlpha(QLabel* image, qreal alpha) {
  if (!image) return;
  // The effect is made at the first call and reused later; setGraphicsEffect() hands it to the
  // label, which deletes it.
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(image->graphicsEffect());
  if (!effect) {
    effect = new QGraphicsOpacityEffect(image);
    image->setGraphicsEffect(effect);
  }
  effect->setOpacity(alpha);
}

}  // namespace

ConnectionCell::ConnectionCell(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ConnectionCell"));
  imageView_ = new QLabel(this);
  imageView_->setObjectName(QStringLiteral("imageView"));
  imageView_->setFixedSize(32, 32);
  imageView_->setScaledContents(true);
  textField_ = new QLabel(this);
  textField_->setObjectName(QStringLiteral("textField"));
  textField_->setTextFormat(Qt::PlainText);
  QFont bold = textField_->font();
  bold.setBold(true);
  textField_->setFont(bold);
  subtitle_ = new QLabel(this);
  subtitle_->setObjectName(QStringLiteral("subtitle"));
  subtitle_->setTextFormat(Qt::PlainText);
  QFont small = subtitle_->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  subtitle_->setFont(small);

  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(6, 4, 6, 4);
  layout->setHorizontalSpacing(8);
  layout->setVerticalSpacing(0);
  // Spans both text rows, so the icon is centred against the title and the subtitle together.
  layout->addWidget(imageView_, 0, 0, 2, 1, Qt::AlignVCenter);
  layout->addWidget(textField_, 0, 1);
  layout->addWidget(subtitle_, 1, 1);
  layout->setColumnStretch(1, 1);
}

void ConnectionCell::setBackgroundStyle(BackgroundStyle style) {
  backgroundStyle_ = style;
  const QColor grey = QColor::fromRgbF(0.6f, 0.6f, 0.6f, 1.0f);
  switch (style) {
    case BackgroundStyle::light:
      setTextColour(subtitle_, grey);
      if (disabled_) {
        setTextColour(textField_, QColor::fromRgbF(0, 0, 0, 0.45f));
        setImageAlpha(imageView_, 0.45);
      } else {
        setTextColour(textField_, palette().color(QPalette::Active, QPalette::WindowText));
        setImageAlpha(imageView_, 1.0);
      }
      break;
    case BackgroundStyle::dark: {
      const QColor selected = palette().color(QPalette::Active, QPalette::HighlightedText);
      // The disabled flag is not looked at here: a selected row is drawn at full strength, mounted
      // or not.
      setTextColour(subtitle_, selected);
      setTextColour(textField_, selected);
      setImageAlpha(imageView_, 1.0);
      break;
    }
    case BackgroundStyle::raised:
    // These two styles are recorded but leave the colours of the previous style in place.
    case BackgroundStyle::lowered:
      break;
  }
}

qreal ConnectionCell::imageAlpha() const {
  if (!imageView_) return 1.0;
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(imageView_->graphicsEffect());
  return effect ? effect->opacity() : 1.0;
}

}  // namespace korimo

/*
 * Wraps a line edit in a widget that paints the border the edit gives up. The constructor strips
 * the edit and lays it inside. setActive() flips one flag, and the repaint it requests picks the
 * three images by that flag.
 */
#include "windows/FieldFrame.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>

#include "windows/ImageNamed.h"
#include "windows/ThreePartImage.h"

namespace korimo {
namespace {

constexpr int horizontalInset = 8;
constexpr int verticalInset = 4;
constexpr int minimumFrameHeight = 32;

}  // namespace

FieldFrame::FieldFrame(QLineEdit* field, QWidget* parent) : QWidget(parent), field_(field) {
  // Read once, here: `field` must be non-null and already named, so that "login" yields
  // "loginFrame".
  if (!field_->objectName().isEmpty()) setObjectName(field_->objectName() + QStringLiteral("Frame"));
  field_->setFrame(false);
  QPalette colors = field_->palette();
  // The child paints over its parent, so an opaque base colour would hide the images.
  colors.setColor(QPalette::Base, Qt::transparent);
  field_->setPalette(colors);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(horizontalInset, verticalInset, horizontalInset, verticalInset);
  layout->addWidget(field_);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void FieldFrame::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  update();
}

QString FieldFrame::leftImageName() const {
  return active_ ? QStringLiteral("fieldActiveLeft") : QStringLiteral("fieldLeft");
}
QString FieldFrame::centerImageName() const {
  return active_ ? QStringLiteral("fieldActiveCenter") : QStringLiteral("fieldCenter");
}
QString FieldFrame::rightImageName() const {
  return active_ ? QStringLiteral("fieldActiveRight") : QStringLiteral("fieldRight");
}

QSize FieldFrame::sizeHint() const {
  QSize size = QWidget::sizeHint();
  // The layout's hint includes both vertical insets: a 20-high field gives 20 + 4 + 4 = 28, raised
  // to 32, while a 30-high one keeps 38.
  size.setHeight(std::max(size.height(), minimumFrameHeight));
  return size;
}

QSize FieldFrame::minimumSizeHint() const {
  QSize size = QWidget::minimumSizeHint();
  size.setHeight(std::max(size.height(), minimumFrameHeight));
  return size;
}

void FieldFrame::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  drawThreePartImage(painter, rect(), imageNamed(leftImageName()), imageNamed(centerImageName()),
                     imageNamed(rightImageName()), QPainter::CompositionMode_SourceOver);
}

}  // namespace korimo

/*
 * Limits a hint by its encoded size, and shows it in a window that filters the whole application's
 * events for as long as it exists, to notice clicks outside itself.
 */
#include "encryption/windows/HintPopover.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "fileops/CacheConstants.h"

namespace korimo {

QValidator::State HintTextFormatter::validate(QString& input, int& /*pos*/) const {
  // With two-byte characters, 64 of them make 128 bytes and pass; a 65th makes 130 and is refused.
  return input.toUtf8().size() <= maxHintLength ? Acceptable : Invalid;
}

HintPopover::HintPopover(const QString& hint, QWidget* parent)
    : QFrame(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus) {
  setObjectName(QStringLiteral("hintPopover"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  // Closing also deletes the popover, so a pointer kept to it must be a guarded one.
  setAttribute(Qt::WA_DeleteOnClose);
  setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(this);
  hint_ = new QLabel(this);
  hint_->setObjectName(QStringLiteral("hint"));
  hint_->setTextFormat(Qt::PlainText);
  hint_->setWordWrap(true);
  hint_->setText(hint);
  hint_->setMinimumWidth(240);
  layout->addWidget(hint_);
  qApp->installEventFilter(this);
}

HintPopover::~HintPopover() { qApp->removeEventFilter(this); }

void HintPopover::showBelow(QWidget* anchor) {
  adjustSize();
  if (anchor) move(anchor->mapToGlobal(QPoint(0, anchor->height())));
  show();
}

bool HintPopover::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress && isVisible()) {
    auto* press = static_cast<QMouseEvent*>(event);
    // Both sides are global coordinates, since this is a top-level window.
    if (!geometry().contains(press->globalPosition().toPoint())) close();
  }
  return QFrame::eventFilter(watched, event);
}

}  // namespace korimo

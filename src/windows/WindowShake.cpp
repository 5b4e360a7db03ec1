/*
 * Animates a top-level window's pos property through key positions computed from its resting
 * corner. The running animation is a child of the window under a fixed object name, so no other
 * record of it is kept. A later shake finds it by that name and takes over its start point.
 */
#include "windows/WindowShake.h"

#include <QPropertyAnimation>
#include <QWidget>

#include <cmath>

namespace korimo {
namespace {

const char* const shakeObjectName = "korimoWindowShake";
// Amplitude as a share of the window width, in single precision.
constexpr float shakeShare = 0.05f;
constexpr int swings = 4;

}  // namespace

std::vector<QPoint> shakeKeyPositions(QPoint origin, int width) {
  const double d = static_cast<double>(width) * static_cast<double>(shakeShare);
  // Width 400 gives 20, so from x = 100 the points run 100, 80, 120 and so on back to 100, ten in
  // all.
  const int offset = static_cast<int>(std::lround(d));
  std::vector<QPoint> points;
  points.push_back(origin);
  for (int i = 0; i < swings; ++i) {
    points.emplace_back(origin.x() - offset, origin.y());
    points.emplace_back(origin.x() + offset, origin.y());
  }
  points.push_back(origin);
  return points;
}

QPropertyAnimation* runningShake(QWidget* widget) {
  if (!widget) return nullptr;
  QWidget* window = widget->window();
  for (auto* animation : window->findChildren<QPropertyAnimation*>(QString::fromLatin1(shakeObjectName),
                                                                    Qt::FindDirectChildrenOnly)) {
    // A stopped shake stays a child until its deferred deletion runs, so the state is checked too.
    if (animation->state() != QAbstractAnimation::Stopped) return animation;
  }
  return nullptr;
}

void shake(QWidget* widget) {
  if (!widget) return;
  QWidget* window = widget->window();

  QPoint origin = window->pos();
  if (QPropertyAnimation* earlier = runningShake(window)) {
    // Mid-swing pos() is off centre; key 0 holds the resting corner.
    origin = earlier->keyValueAt(0).toPoint();
    earlier->setObjectName(QString());
    earlier->stop();  // deletes itself when stopped
    window->move(origin);
  }

  auto* animation = new QPropertyAnimation(window, "pos", window);
  animation->setObjectName(QString::fromLatin1(shakeObjectName));
  animation->setDuration(static_cast<int>(shakeDuration.count()));
  const auto points = shakeKeyPositions(origin, window->frameGeometry().width());
  const double last = static_cast<double>(points.size() - 1);
  for (size_t i = 0; i < points.size(); ++i) animation->setKeyValueAt(static_cast<double>(i) / last, points[i]);
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace korimo

#include "windows/AlertPlacement.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <vector>

namespace korimo {
namespace {

// The alerts of live scopes, oldest first; GUI thread only.
std::vector<QPointer<QWidget>>& openAlerts() {
  static auto* alerts = new std::vector<QPointer<QWidget>>;
  return *alerts;
}

QWidget* newestShowingAlert() {
  for (auto it = openAlerts().rbegin(); it != openAlerts().rend(); ++it) {
    if (*it && (*it)->isVisible()) return it->data();
  }
  return nullptr;
}

}  // namespace

OpenAlertScope::OpenAlertScope(QWidget* alert) : alert_(alert) {
  if (!alert) return;
  if (QWidget* below = newestShowingAlert()) {
    QPoint at = below->frameGeometry().topLeft() + QPoint(alertStackOffset, alertStackOffset);
    QScreen* screen = below->screen() ? below->screen() : QGuiApplication::primaryScreen();
    if (screen) {
      // Kept whole on the screen: a stack that reaches its edge starts again
      // at the screen's top left.
      const QRect area = screen->availableGeometry();
      const QSize size = alert->sizeHint().expandedTo(alert->minimumSizeHint());
      if (at.x() + size.width() > area.right() || at.y() + size.height() > area.bottom()) {
        at = area.topLeft() + QPoint(alertStackOffset, alertStackOffset);
      }
    }
    alert->move(at);
  }
  openAlerts().push_back(alert_);
}

OpenAlertScope::~OpenAlertScope() {
  auto& alerts = openAlerts();
  alerts.erase(std::remove_if(alerts.begin(), alerts.end(),
                              [this](const QPointer<QWidget>& a) { return a.isNull() || a == alert_; }),
               alerts.end());
}

}  // namespace korimo

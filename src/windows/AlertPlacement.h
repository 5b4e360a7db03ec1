// Where an alert opens while others are still up. Two alerts that come one
// after the other (two volumes failing to mount) would otherwise both be
// centred on the same spot, the second hiding the first exactly, so that
// the user takes them for one. GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>

namespace korimo {

// How far each further alert is moved right and down from the newest one
// still showing.
inline constexpr int alertStackOffset = 28;

// While it lives, `alert` counts as showing for the alerts opened after it
// (it is registered on construction and dropped on destruction). Before
// the alert is shown, the scope moves it down and to the right of the
// newest alert still showing, kept on that alert's screen; with none up it
// stays where Qt puts it (centred).
class OpenAlertScope {
 public:
  explicit OpenAlertScope(QWidget* alert);
  ~OpenAlertScope();
  OpenAlertScope(const OpenAlertScope&) = delete;
  OpenAlertScope& operator=(const OpenAlertScope&) = delete;

 private:
  QPointer<QWidget> alert_;
};

}  // namespace korimo

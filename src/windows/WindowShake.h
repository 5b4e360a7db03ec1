// The sideways shake of a window after a wrong password: the window's
// top-left corner goes to x − d, x + d, four times over, and back to x,
// with d = 5 % of the window width; y never changes. The animation runs on
// the GUI thread's event loop for shakeDuration and ends where it started.
//
// A shake started while another one runs on the same window stops the
// first, puts the window back at the first shake's start and shakes from
// there, so that repeated shakes never move the window away.
//
// Threading: GUI thread only; no locks (the running animation is a child
// object of the window).
#pragma once

#include <QPoint>

#include <chrono>
#include <vector>

class QPropertyAnimation;
class QWidget;

namespace korimo {

// How long a shake lasts; callers that show something after the shake wait
// this long.
inline constexpr std::chrono::milliseconds shakeDuration{500};

// Shakes the top-level window of `widget` (the widget itself when it is a
// window). Nothing happens for a null widget.
void shake(QWidget* widget);

// The shake animation now running on the top-level window of `widget`, or
// null. Tests step it with setCurrentTime().
QPropertyAnimation* runningShake(QWidget* widget);

// The positions a shake passes through from `origin` for a window `width`
// wide, evenly spaced in time: origin, then (x − d, y), (x + d, y) four
// times, then origin again.
std::vector<QPoint> shakeKeyPositions(QPoint origin, int width);

}  // namespace korimo

// The big buttons of the connection manager: painted from three slices
// ("connection-manager-button-left/center/right", or their "-highlighted"
// forms while pressed), with a 36 × 36 image at (8, 8) and the title to its
// right, from x 50 to 8 points before the right edge, vertically centred.
//
// `pressed` follows the button's down state: set on press, cleared on
// release (also when the pointer leaves while pressed), each change
// repainted at once.
//
// Threading: GUI thread only; no locks.
#pragma once

#include <QPushButton>
#include <QRect>

namespace korimo {

class ConnectionButtonCell : public QPushButton {
  Q_OBJECT

 public:
  // Left inset of the image, top inset of the image and right inset of the
  // title.
  static constexpr int inset = 8;
  static constexpr int imageSize = 36;
  // Gap between the image and the title.
  static constexpr int titleGap = 6;

  explicit ConnectionButtonCell(QWidget* parent = nullptr);
  explicit ConnectionButtonCell(const QString& title, QWidget* parent = nullptr);

  static QRect imageRectForBounds(const QRect& bounds);
  static QRect titleRectForBounds(const QRect& bounds);

  bool isPressed() const { return pressed_; }
  // The slice names drawn now, left to right.
  QString leftSliceName() const;
  QString centerSliceName() const;
  QString rightSliceName() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void setPressed(bool pressed);

  bool pressed_ = false;
};

}  // namespace korimo

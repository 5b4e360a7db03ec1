// A push button drawn from three images (left cap, stretched centre, right
// cap) with its title in bold 14 pt white, centred. Enabled and disabled
// buttons have their own triple; all six images start empty and are set by
// the owning window. When the triple for the current state is entirely
// empty, the standard button look is drawn instead (title in bold, in the
// style's button-text colour), so that an image-less button never vanishes.
//
// The title drawing is MyButton::drawCellTitle, a static helper also used
// where only the title style is wanted.
//
// Threading: GUI thread only; no locks.
#pragma once

#include <QPixmap>
#include <QPushButton>

namespace korimo {

class MyButton : public QPushButton {
  Q_OBJECT

 public:
  explicit MyButton(QWidget* parent = nullptr);
  explicit MyButton(const QString& title, QWidget* parent = nullptr);

  // Setting an image does not repaint by itself (the next paint uses it).
  QPixmap imageL() const { return imageL_; }
  QPixmap imageR() const { return imageR_; }
  QPixmap imageC() const { return imageC_; }
  QPixmap disabledImageL() const { return disabledImageL_; }
  QPixmap disabledImageR() const { return disabledImageR_; }
  QPixmap disabledImageC() const { return disabledImageC_; }
  void setImageL(const QPixmap& image) { imageL_ = image; }
  void setImageR(const QPixmap& image) { imageR_ = image; }
  void setImageC(const QPixmap& image) { imageC_ = image; }
  void setDisabledImageL(const QPixmap& image) { disabledImageL_ = image; }
  void setDisabledImageR(const QPixmap& image) { disabledImageR_ = image; }
  void setDisabledImageC(const QPixmap& image) { disabledImageC_ = image; }

  // The title style: bold system font of 14 pt, centred in `frame`, in
  // `color`. "&&" shows as "&" (button titles are escaped that way).
  static void drawCellTitle(QPainter& painter, const QRect& frame, const QString& title,
                            const QColor& color);
  static QFont titleFont(const QFont& base);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap imageL_, imageR_, imageC_;
  QPixmap disabledImageL_, disabledImageR_, disabledImageC_;
};

}  // namespace korimo

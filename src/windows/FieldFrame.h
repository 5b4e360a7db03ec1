// The frame drawn behind a text field of the account windows: three images
// ("fieldLeft", "fieldCenter", "fieldRight"; "fieldActiveLeft",
// "fieldActiveCenter", "fieldActiveRight" while the field is the one being
// edited) across the frame, with the field itself, frameless and without a
// background, inside it.
//
// Threading: GUI thread only; no locks.
#pragma once

#include <QString>
#include <QWidget>

class QLineEdit;

namespace korimo {

class FieldFrame : public QWidget {
  Q_OBJECT

 public:
  // Takes `field` into the frame (it becomes the frame's child).
  explicit FieldFrame(QLineEdit* field, QWidget* parent = nullptr);

  QLineEdit* field() const { return field_; }
  bool isActive() const { return active_; }
  // Repaints only when the state changes.
  void setActive(bool active);
  // The image names shown now, left to right.
  QString leftImageName() const;
  QString centerImageName() const;
  QString rightImageName() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLineEdit* field_;
  bool active_ = false;
};

}  // namespace korimo

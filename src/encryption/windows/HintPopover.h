// The password hint: the formatter of the hint field of the encrypt window,
// and the popover that shows a folder's hint under the password field after
// a wrong password.
//
// The marker keeps the hint as UTF-8 bytes and the hint is read back as at
// most maxHintLength (128) bytes, so the field is limited in the same unit:
// an edit that would make the hint longer than 128 UTF-8 bytes is refused
// as a whole, and a character is never split.
//
// Threading: GUI thread only; no locks.
#pragma once

#include <QFrame>
#include <QValidator>

class QLabel;

namespace korimo {

class HintTextFormatter : public QValidator {
  Q_OBJECT

 public:
  using QValidator::QValidator;
  State validate(QString& input, int& pos) const override;
};

// A small frameless window below a password field, showing one hint (its
// label is named "hint"). It closes on a click anywhere outside it; it
// never takes the keyboard focus from the field.
class HintPopover : public QFrame {
  Q_OBJECT

 public:
  HintPopover(const QString& hint, QWidget* parent);
  ~HintPopover() override;
  QLabel* hintField() const { return hint_; }
  // Shows it below `anchor` (its bottom-left corner in global coordinates).
  void showBelow(QWidget* anchor);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLabel* hint_;
};

}  // namespace korimo

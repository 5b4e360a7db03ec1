// The welcome window of folder encryption: a title, two paragraphs, a check
// box bound to the "EnableEncrypt" preference (a change is written at
// once) and a Continue button. However it closes, "SkipWelcomeEncrypt"
// becomes true and its modal loop ends. Nothing in the program opens it
// yet; it is shown modally by whoever wants to introduce the feature.
//
// Object names: continue, title, detail1, detail2, enableEncrypt.
// Threading: GUI thread only; no locks.
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;

namespace korimo {

class EncryptDemoWindow : public QDialog {
  Q_OBJECT

 public:
  explicit EncryptDemoWindow(QWidget* parent = nullptr);

  void continueAction();

  QPushButton* continueButton = nullptr;
  QLabel* title = nullptr;
  QLabel* detail1 = nullptr;
  QLabel* detail2 = nullptr;
  QCheckBox* enableEncrypt = nullptr;

 private:
  void windowWillClose();
};

}  // namespace korimo

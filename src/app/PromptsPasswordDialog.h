// The Qt side of the foundation's InputAlert: a small modal dialog with a
// plain-text message, one text field (a password field when asked), the
// closing buttons in order and an optional check box.
//
// QtInputAlertPresenter may be called from any thread. On the user-interface
// thread it runs the dialog directly (the user's time, no deadline). From any
// other thread it hands the dialog to the user-interface thread and waits, at
// most `workerTimeout` of the process clock; when that passes the dialog is
// closed and the answer is "cancelled". Never call it from a thread that the
// user-interface thread is itself waiting for.
//
// Locks: each worker call has its own exchange record (a mutex and condition
// variable guarding done / abandoned / the response / the dialog pointer).
// The presenter's timeout is set before installation and only read after.
#pragma once

#include <QDialog>

#include <chrono>
#include <vector>

#include "foundation/InputAlert.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace korimo {

class PasswordDialog : public QDialog {
  Q_OBJECT

 public:
  explicit PasswordDialog(const InputAlertDescription& description, QWidget* parent = nullptr);

  // The answer after exec(): the closing button's code (0 when closed by
  // the window or Escape), the field text and the check box state.
  InputAlertResponse response() const;

  QLabel* messageLabel() const { return message_; }
  QLineEdit* field() const { return field_; }
  const std::vector<QPushButton*>& buttons() const { return buttons_; }
  QCheckBox* saveCheckBox() const { return saveBox_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void updateFirstButton();

  QLabel* message_ = nullptr;
  QLineEdit* field_ = nullptr;
  QCheckBox* saveBox_ = nullptr;
  std::vector<QPushButton*> buttons_;
  int closingCode_ = 0;
};

class QtInputAlertPresenter final : public InputAlertPresenter {
 public:
  explicit QtInputAlertPresenter(std::chrono::nanoseconds workerTimeout = std::chrono::minutes(10))
      : workerTimeout_(workerTimeout) {}

  InputAlertResponse runModal(const InputAlertDescription& description) override;

  // Runs the dialog here and now; user-interface thread only.
  static InputAlertResponse runHere(const InputAlertDescription& description);

 private:
  const std::chrono::nanoseconds workerTimeout_;
};

}  // namespace korimo

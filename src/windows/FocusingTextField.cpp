/*
 * Both fields let the base class handle the focus event first, then hand their delegate to one
 * shared function, where a single-shot timer defers the window's update.
 */
#include "windows/FocusingTextField.h"

#include <QTimer>

#include "windows/LoginWindow.h"

namespace korimo {

void scheduleEditStateUpdate(QObject* delegate) {
  // The cast yields null for a null delegate too, so an unset one ends here.
  auto* login = qobject_cast<LoginWindow*>(delegate);
  if (!login) return;
  // The window is the timer's context: a window gone meanwhile gets no call.
  QTimer::singleShot(editStateUpdateDelay, login, [login] { login->updateEditState(); });
}

FocusingTextField::FocusingTextField(QWidget* parent) : QLineEdit(parent) {}

void FocusingTextField::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  scheduleEditStateUpdate(delegate_);
}

FocusingSecureTextField::FocusingSecureTextField(QWidget* parent) : QLineEdit(parent) {
  setEchoMode(QLineEdit::Password);
}

void FocusingSecureTextField::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  scheduleEditStateUpdate(delegate_);
}

}  // namespace korimo

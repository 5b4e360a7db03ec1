// Text fields that tell the login window when they gain the focus: 100 ms
// after a focus gain, updateEditState() runs on the field's delegate when
// that delegate is a LoginWindow (any other delegate, or none, gets
// nothing). Every focus gain schedules its own call; each call reads the
// focus state at the time it runs. The delegate is held weakly; a delegate
// destroyed before the delay ends gets no call.
//
// Threading: GUI thread only; no locks.
#pragma once

#include <QLineEdit>
#include <QPointer>

#include <chrono>

namespace korimo {

// Delay between a focus gain and the login window's edit-state update.
inline constexpr std::chrono::milliseconds editStateUpdateDelay{100};

// Schedules updateEditState() on `delegate` after editStateUpdateDelay when
// it is a LoginWindow; nothing otherwise.
void scheduleEditStateUpdate(QObject* delegate);

class FocusingTextField : public QLineEdit {
  Q_OBJECT

 public:
  explicit FocusingTextField(QWidget* parent = nullptr);

  QObject* delegate() const { return delegate_; }
  void setDelegate(QObject* delegate) { delegate_ = delegate; }

 protected:
  void focusInEvent(QFocusEvent* event) override;

 private:
  QPointer<QObject> delegate_;
};

// The same for a password field (password echo mode).
class FocusingSecureTextField : public QLineEdit {
  Q_OBJECT

 public:
  explicit FocusingSecureTextField(QWidget* parent = nullptr);

  QObject* delegate() const { return delegate_; }
  void setDelegate(QObject* delegate) { delegate_ = delegate; }

 protected:
  void focusInEvent(QFocusEvent* event) override;

 private:
  QPointer<QObject> delegate_;
};

}  // namespace korimo

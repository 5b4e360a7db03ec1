// The login dialog: e-mail and password, a login button enabled by the
// e-mail pattern and a non-empty password, Return moving between the fields
// or pressing the button, and the login itself on the global queue with the
// window responsive. After a successful login the bucket list is fetched
// again, new buckets become saved connections, "AttachedPluginsDidChange" is
// posted and the dialog closes (accepted).
//
// Widgets carry object names for tests: loginLabel, login, passLabel, pass,
// loginBtn, progress, help, failure, passwordReset, anchorSignup; the frames
// behind the two fields are loginFrame and passFrame. "failure" says why the
// login with the stored account failed at the start, when it did, until
// the next login is tried.
//
// Threading: every member is used on the GUI thread only. The worker of a
// login touches no member; it hands its outcome back to the GUI thread,
// where a window closed meanwhile is simply skipped. No locks of its own.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;

namespace korimo {

struct Error;
class FieldFrame;
class FocusingSecureTextField;
class FocusingTextField;
class MyButton;
class MyTextView;

class LoginWindow : public QDialog {
  Q_OBJECT

 public:
  explicit LoginWindow(QWidget* parent = nullptr);

  // Opens a new login window (or brings the open login or sign-up window
  // forward) and returns when it closes: true when the login succeeded.
  // The tray keeps working meanwhile. `statusMenu`, when given, goes in the
  // window's menu bar (a desktop without a tray). GUI thread.
  static bool showLogin(QMenu* statusMenu = nullptr);

  // Enable rule of the login button (ignored while a login runs).
  void updateLoginButton();
  // The login button's action: the internet check, the busy state and the
  // login on the worker.
  void loginBtnAction();
  // The sign-up link: asks the shell for the sign-up window, then closes.
  void handleSwitchToSignup();
  bool isBusy() const { return busy_; }

  // Shows the active frame behind the field being edited and the inactive
  // one behind the other: a field is active when it has the focus inside
  // the application's active window (another window active: both
  // inactive). Runs 100 ms after the window shows, after a field gains or
  // loses the focus and after the window's activation changes; emits
  // editStateUpdated when done.
  void updateEditState();

 signals:
  void editStateUpdated();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void loginFailed(const Error& error);
  void scheduleEditStateUpdate();

  QLabel* loginLabel_;
  QLabel* passLabel_;
  FocusingTextField* login_;
  FieldFrame* loginFrame_;
  FocusingSecureTextField* pass_;
  FieldFrame* passFrame_;
  MyButton* loginBtn_;
  QProgressBar* progress_;
  MyTextView* help_;
  QLabel* failure_;  // why the start's stored login failed (hidden without one)
  MyTextView* passwordReset_;
  MyTextView* anchorSignup_;
  bool busy_ = false;
};

}  // namespace korimo

// The login dialog: e-mail and password, a login button enabled by the
// e-mail pattern and a non-empty password, Return moving between the fields
// or pressing the button, and the login itself on the global queue with the
// window responsive. After a successful login the bucket list is fetched
// again, new buckets become saved connections, "AttachedPluginsDidChange" is
// posted and the dialog closes (accepted).
//
// Widgets carry object names for tests: loginLabel, login, passLabel, pass,
// loginBtn, progress, help, passwordReset, anchorSignup.
//
// Threading: every member is used on the GUI thread only. The worker of a
// login touches no member; it hands its outcome back to the GUI thread,
// where a window closed meanwhile is simply skipped. No locks of its own.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace korimo {

struct Error;

class LoginWindow : public QDialog {
  Q_OBJECT

 public:
  explicit LoginWindow(QWidget* parent = nullptr);

  // Opens a new login dialog, centred and application-modal, and returns
  // when it closes. GUI thread.
  static void showLogin();

  // Enable rule of the login button (ignored while a login runs).
  void updateLoginButton();
  // The login button's action: the internet check, the busy state and the
  // login on the worker.
  void loginBtnAction();
  // The sign-up link: asks the shell for the sign-up window, then closes.
  void handleSwitchToSignup();
  bool isBusy() const { return busy_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void loginFailed(const Error& error);

  QLabel* loginLabel_;
  QLabel* passLabel_;
  QLineEdit* login_;
  QLineEdit* pass_;
  QPushButton* loginBtn_;
  QProgressBar* progress_;
  QLabel* help_;
  QLabel* passwordReset_;
  QLabel* anchorSignup_;
  bool busy_ = false;
};

}  // namespace korimo
